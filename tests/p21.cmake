# The P21 printing path end to end: the conversation against the virtual printer, the two
# tools as programs, and the BlueZ device listing against a mock bluetoothd on a private bus.
pellora_test(NAME p21_path_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p21_conversation_test.cpp
  LIBS pellora_p21 pellora_p21_virtual pellora_label pellora_platform
  LABELS integration)
