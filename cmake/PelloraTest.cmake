# No test reaches the machine's own print system. Every ctest test runs with CUPS_SERVER at a
# socket that does not exist, so lp, lpstat and libcups in the test and in every program it starts
# find no scheduler, unless the test points CUPS_SERVER at its own private cupsd
# (tests/support/cups_fixture.hpp). A queue called "Office" on the machine is never printed on.
set(PELLORA_TEST_CUPS_SERVER "/nonexistent/pellora-tests/cups.sock")

# pellora_test(NAME <name> SOURCES <files...> LIBS <targets...>)
# A GoogleTest binary whose cases ctest lists one by one.
function(pellora_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT PELLORA_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(labels unit)
  if(T_LABELS)
    set(labels ${T_LABELS})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${labels}"
                       ENVIRONMENT "CUPS_SERVER=${PELLORA_TEST_CUPS_SERVER}")
endfunction()

# The same for the tests this folder added with add_test: called at the end of every folder
# that adds any (CMake sets a test's properties only in the folder that added it).
function(pellora_tests_print_nowhere)
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    set_property(TEST ${tests} APPEND PROPERTY
                 ENVIRONMENT "CUPS_SERVER=${PELLORA_TEST_CUPS_SERVER}")
  endif()
endfunction()
