# The P21 printing path end to end: the conversation against the virtual printer, the two
# tools as programs, and the BlueZ device listing against a mock bluetoothd on a private bus.
pellora_test(NAME p21_path_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p21_conversation_test.cpp
  LIBS pellora_p21 pellora_p21_virtual pellora_label pellora_platform
  LABELS integration)

if(TARGET p21_path_test AND TARGET pellora-p21)
  # submit() reaches the platform's link through the Bluetooth module.
  add_dependencies(p21_path_test pellora-p21)
endif()

pellora_test(NAME p21_tools_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p21_tools_test.cpp
  LIBS pellora_p21 pellora_p21_virtual pellora_label pellora_platform
  LABELS integration)
if(TARGET p21_tools_test)
  add_dependencies(p21_tools_test p21-emulator p21-decode)
  target_compile_definitions(p21_tools_test PRIVATE
    P21_EMULATOR="$<TARGET_FILE:p21-emulator>" P21_DECODE="$<TARGET_FILE:p21-decode>")
endif()

# python-dbusmock is a Debian package for the system's python3, whatever python3 comes first
# on PATH.
find_program(PELLORA_DBUS_DAEMON dbus-daemon)
find_program(PELLORA_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT APPLE AND PELLORA_DBUS_DAEMON AND PELLORA_SYSTEM_PYTHON3)
  pellora_test(NAME p21_bluez_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/p21_bluez_test.cpp
    LIBS pellora_p21_bluez pellora_p21_virtual SDBusCpp::sdbus-c++
    LABELS integration)
  if(TARGET p21_bluez_test)
    target_compile_definitions(p21_bluez_test PRIVATE
      DBUS_DAEMON="${PELLORA_DBUS_DAEMON}" PYTHON3="${PELLORA_SYSTEM_PYTHON3}")
  endif()
endif()
