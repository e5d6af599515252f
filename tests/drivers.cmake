# Labels through real CUPS label drivers and a driverless IPP printer, read back as dots
# (tests/support/printed_pages.hpp, tests/support/driverless_printer.hpp).
add_library(pellora_test_label_printers STATIC
  support/printed_pages.cpp
  support/brother_raster.cpp
  support/driverless_printer.cpp
  support/printer_application.cpp)
target_include_directories(pellora_test_label_printers PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(pellora_test_label_printers PUBLIC pellora_test_cups pellora_label fmt::fmt-header-only)

pellora_test(NAME label_drivers_test
  SOURCES label_drivers_test.cpp label_print_check.cpp
  LIBS pellora_test_label_printers pellora_test_cups pellora_test_host pellora_label fmt::fmt-header-only
       pellora_label_test_images pellora_printer pellora_db nlohmann_json::nlohmann_json
  LABELS cups)
if(PELLORA_BUILD_TESTS)
  target_compile_definitions(label_drivers_test PRIVATE
    PELLORA_DYMO_LABELS_DRV="${CMAKE_CURRENT_SOURCE_DIR}/support/dymo-labels.drv")
endif()

# The distribution's own label drivers (Brother QL, DYMO LabelWriter) and a printer application
# (lprint) behind driverless queues, each label checked against the fit check's verdict.
pellora_test(NAME label_printers_test
  SOURCES label_printers_test.cpp label_print_check.cpp
  LIBS pellora_test_label_printers pellora_test_cups pellora_test_host pellora_label fmt::fmt-header-only
       pellora_label_test_images pellora_printer pellora_db nlohmann_json::nlohmann_json
  LABELS cups)
