# The request service against a private scheduler, in process and through the executable.
pellora_test(NAME service_print_test
  SOURCES service_print_test.cpp
  LIBS pellora_service pellora_service_test_support pellora_test_cups
  LABELS cups)
