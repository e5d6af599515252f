# The setup page, driven in the real desktop window under Xvfb (tests/page/).
add_executable(pellora_page_cups_server page/cups_server.cpp)
target_link_libraries(pellora_page_cups_server PRIVATE pellora_test_cups)
set_target_properties(pellora_page_cups_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                      ${CMAKE_BINARY_DIR}/tests)
