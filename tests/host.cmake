# The executable driven as a program: frames on standard input, registration files in a
# temporary home folder, the choice of mode from the argument list.
# tests/support/host_process.hpp starts it; other areas' program tests use it too.
add_library(pellora_test_host STATIC support/host_process.cpp support/test_files.cpp)
target_include_directories(pellora_test_host PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_compile_definitions(pellora_test_host PRIVATE
  PELLORA_HOST_EXECUTABLE="$<TARGET_FILE:pellora>"
  PELLORA_TEST_CUPS_SERVER="${PELLORA_TEST_CUPS_SERVER}")
add_dependencies(pellora_test_host pellora)
target_link_libraries(pellora_test_host PUBLIC pellora_platform PRIVATE GTest::gtest)

pellora_test(NAME host_program_test
  SOURCES host_channel_test.cpp host_modes_test.cpp host_private_data_test.cpp
    host_upgrade_test.cpp
  LIBS pellora_test_host pellora_test_cups pellora_db nlohmann_json::nlohmann_json
  LABELS integration)
