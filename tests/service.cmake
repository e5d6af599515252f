# The request service against a private scheduler, in process and through the executable.
pellora_test(NAME service_print_test
  SOURCES service_print_test.cpp
  LIBS pellora_service pellora_linked_print_port pellora_service_test_support pellora_test_cups
  LABELS cups)

pellora_test(NAME service_program_test
  SOURCES service_program_test.cpp
  LIBS pellora_test_host pellora_test_cups pellora_service_test_support pellora_db pellora_label
       pellora_printer pellora_protocol nlohmann_json::nlohmann_json
  LABELS integration)

# The executable on a private mount namespace: lp or lpstat replaced by commands that hang or
# flood, a read-only or full data folder.
pellora_test(NAME service_private_mount_test
  SOURCES service_private_mount_test.cpp
  LIBS pellora_test_host pellora_service_test_support pellora_db pellora_protocol
       nlohmann_json::nlohmann_json
  LABELS integration)

# The window's view of the print system through the bridge's commands, against a private
# scheduler: health (a queue behind a password among them), our labels' fate, cancelling and
# printing again.
if(TARGET pellora_desktop_bridge)
  pellora_test(NAME printer_status_test
    SOURCES printer_status_test.cpp printer_ownership_test.cpp printer_password_test.cpp
    LIBS pellora_desktop_bridge pellora_linked_print_port pellora_service_test_support
         pellora_test_cups pellora_test_host pellora_db
    LABELS cups)
endif()

# Wherever lp can print, the window can follow: the print server named each way a station names
# it, in the clear and encrypted, and a Brother QL-800 label through each kind of station.
if(TARGET pellora_desktop_bridge)
  pellora_test(NAME printer_stations_test
    SOURCES printer_stations_test.cpp
    LIBS pellora_desktop_bridge pellora_linked_print_port pellora_service_test_support
         pellora_test_cups pellora_test_host pellora_test_label_printers pellora_db
    LABELS cups)
endif()

# A P21's health as the window shows it, from real conversations with the virtual printer.
pellora_test(NAME p21_status_test
  SOURCES p21_status_test.cpp
  LIBS pellora_service pellora_linked_print_port pellora_service_test_support pellora_p21_virtual
       pellora_label pellora_db
  LABELS integration)
