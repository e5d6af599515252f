# The private CUPS scheduler that printing tests run against (tests/support/cups_fixture.hpp).
add_library(pellora_test_cups STATIC support/cups_fixture.cpp support/background_process.cpp)
target_include_directories(pellora_test_cups PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_compile_definitions(pellora_test_cups PRIVATE
  PELLORA_CAPTURE_BACKEND="${CMAKE_CURRENT_SOURCE_DIR}/support/capture-backend")
target_link_libraries(pellora_test_cups PUBLIC pellora_printer pellora_platform fmt::fmt-header-only)
