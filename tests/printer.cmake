# Printing against a private scheduler (tests/support/cups_fixture.hpp).
pellora_test(NAME printer_cups_fixture_test
  SOURCES printer_cups_fixture_test.cpp
  LIBS pellora_test_cups
  LABELS cups)

pellora_test(NAME printer_cups_test
  SOURCES printer_cups_test.cpp
  LIBS pellora_printer pellora_test_cups
  LABELS cups)

pellora_test(NAME printer_locale_test
  SOURCES printer_locale_test.cpp
  LIBS pellora_printer pellora_test_cups pellora_platform
  LABELS cups)

pellora_test(NAME printer_spooler_test
  SOURCES printer_spooler_test.cpp
  LIBS pellora_printer pellora_test_cups pellora_platform
  LABELS cups)

# A print server of our own that answers the program's questions badly and passes lp's on to a
# private scheduler (tests/support/misbehaving_ipp_server.hpp): the print and the window's
# status commands against each way of misbehaving.
add_library(pellora_test_misbehaving STATIC support/misbehaving_ipp_server.cpp)
target_include_directories(pellora_test_misbehaving PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(pellora_test_misbehaving PUBLIC pellora_platform)

if(TARGET pellora_desktop_bridge)
  pellora_test(NAME printer_misbehaving_server_test
    SOURCES printer_misbehaving_server_test.cpp
    LIBS pellora_test_misbehaving pellora_desktop_bridge pellora_linked_print_port
         pellora_service_test_support pellora_test_cups pellora_test_host pellora_db
    LABELS cups)
endif()
