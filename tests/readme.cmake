# The README's command blocks, run in order as a reader runs them, their printed output compared
# with what the README shows (tests/readme/readme_check.py). The blocks name build/, so only the
# release build in build/ runs them, as a release check beside scripts/run and the package.
if(NOT PELLORA_SANITIZE AND CMAKE_BINARY_DIR STREQUAL "${PROJECT_SOURCE_DIR}/build")
  find_program(PELLORA_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  add_test(NAME readme_commands
           COMMAND ${PELLORA_SYSTEM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/readme/readme_check.py
                   ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_BINARY_DIR}
                   $<TARGET_FILE:pellora_page_cups_server>)
  # Status 77: not root, so no namespaces of its own; reported as skipped.
  set_tests_properties(readme_commands PROPERTIES
    LABELS release
    TIMEOUT 900
    SKIP_RETURN_CODE 77
    RUN_SERIAL TRUE)
endif()
