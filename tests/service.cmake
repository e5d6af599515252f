# The request service against a private scheduler, in process and through the executable.
pellora_test(NAME service_print_test
  SOURCES service_print_test.cpp
  LIBS pellora_service pellora_service_test_support pellora_test_cups
  LABELS cups)

pellora_test(NAME service_program_test
  SOURCES service_program_test.cpp
  LIBS pellora_test_host pellora_test_cups pellora_service_test_support pellora_db pellora_label
       pellora_printer pellora_protocol nlohmann_json::nlohmann_json
  LABELS integration)

# The executable with lp or lpstat replaced, on a private mount, by commands that hang or flood.
pellora_test(NAME service_stuck_tools_test
  SOURCES service_stuck_tools_test.cpp
  LIBS pellora_test_host pellora_service_test_support pellora_db pellora_protocol
       nlohmann_json::nlohmann_json
  LABELS integration)
