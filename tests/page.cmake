# The setup page, driven in the real desktop window under Xvfb (tests/page/): printers from a
# private CUPS scheduler and from BlueZ paired devices on a private system bus, settings through
# the program's own store. The tests reuse tests/desktop/harness.mjs and its npm modules.
# Set PELLORA_PAGE_SCREENSHOTS to a folder to keep pictures of the page in its main states.

# Runs the tests' private CUPS scheduler (tests/support/cups_fixture.hpp) for the node tests.
add_executable(pellora_page_cups_server page/cups_server.cpp)
target_link_libraries(pellora_page_cups_server PRIVATE pellora_test_cups pellora_test_label_printers)
set_target_properties(pellora_page_cups_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                      ${CMAKE_BINARY_DIR}/tests)

if(PELLORA_BUILD_DESKTOP)
  find_program(PELLORA_NODE node REQUIRED)
  # A file whose run fails is run once more, after its first output and a line saying so: the
  # web engine under Xvfb has now and then missed a click or a repaint on a loaded machine
  # (never the same case twice), and a second failure still fails the test.
  set(once_more [=["$0" --test --test-reporter=tap "$1" || {
  echo "page test failed, running the file once more (the first run is above)" >&2
  "$0" --test --test-reporter=tap "$1"
}]=])
  foreach(area printers manual_print settings logo stored_logo jobs preview live_jobs printer_health
               tray_alerts tray_notices fit accessibility)
    add_test(NAME page_${area}
             COMMAND sh -c "${once_more}" ${PELLORA_NODE}
                     ${CMAKE_CURRENT_SOURCE_DIR}/page/${area}.test.mjs)
    # Every case starts the web engine; on shared cores they take their turn.
    set_tests_properties(page_${area} PROPERTIES
      LABELS "desktop;page"
      TIMEOUT 600
      RUN_SERIAL TRUE
      ENVIRONMENT "PELLORA_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endif()
