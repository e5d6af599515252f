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
