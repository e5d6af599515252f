# native-frame: native-messaging frames by hand, for trying the host from a shell.
add_executable(native-frame ${CMAKE_CURRENT_LIST_DIR}/native_frame.cpp)

pellora_test(NAME tools_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools_test.cpp
  LIBS pellora_test_host nlohmann_json::nlohmann_json
  LABELS integration)
if(TARGET tools_test)
  add_dependencies(tools_test native-frame render-label p21-emulator p21-decode)
  target_compile_definitions(tools_test PRIVATE
    NATIVE_FRAME="$<TARGET_FILE:native-frame>" RENDER_LABEL="$<TARGET_FILE:render-label>"
    P21_EMULATOR="$<TARGET_FILE:p21-emulator>" P21_DECODE="$<TARGET_FILE:p21-decode>")
endif()
