# render-label: one label from a code and a settings profile, written as the program writes it.
add_executable(render-label ${CMAKE_CURRENT_LIST_DIR}/render_label.cpp)
target_link_libraries(render-label PRIVATE pellora_label pellora_protocol)

pellora_test(NAME render_label_tool_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_label_test.cpp
  LIBS pellora_label pellora_label_test_images pellora_platform)
if(PELLORA_BUILD_TESTS)
  target_compile_definitions(render_label_tool_test PRIVATE
    RENDER_LABEL_PATH="$<TARGET_FILE:render-label>")
  add_dependencies(render_label_tool_test render-label)
endif()
