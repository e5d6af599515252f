# The desktop window under a private X server: the shell, its tray menu and the page's bridge,
# the tray on XEmbed and StatusNotifierItem panels, small and scaled screens under a window
# manager, a Wayland session (weston) and a home folder too long for a socket beside the data,
# driven by node tests through the web engine's DevTools endpoint (tests/desktop/). The page's
# own tests (tests/page/) reuse tests/desktop/harness.mjs and its npm modules, which
# scripts/setup.d/desktop.sh installs.
if(PELLORA_BUILD_DESKTOP)
  find_package(X11 REQUIRED)
  find_program(PELLORA_NODE node REQUIRED)

  # Sends the close request a window manager's close button would send.
  add_executable(pellora_x_close_window desktop/x_close_window.cpp)
  target_link_libraries(pellora_x_close_window PRIVATE X11::X11)
  set_target_properties(pellora_x_close_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                        ${CMAKE_BINARY_DIR}/tests)

  # What a user runs comes from the release build: the README's own command (which builds and
  # starts build/, so only that build runs it) and the Debian package, which install.test.mjs
  # installs with dpkg only from a build without sanitizers. Those carry the label "release".
  set(areas window tray screens session bridge install upgrade)
  set(user_areas install upgrade)
  if(NOT PELLORA_SANITIZE AND CMAKE_BINARY_DIR STREQUAL "${PROJECT_SOURCE_DIR}/build")
    list(APPEND areas main_command)
    list(APPEND user_areas main_command)
  endif()
  foreach(area ${areas})
    add_test(NAME desktop_${area}
             COMMAND ${PELLORA_NODE} --test --test-reporter=tap
                     ${CMAKE_CURRENT_SOURCE_DIR}/desktop/${area}.test.mjs)
    set(labels desktop)
    if(NOT PELLORA_SANITIZE AND area IN_LIST user_areas)
      list(APPEND labels release)
    endif()
    # Each test starts the web engine; two of them at once on two shared cores only make
    # both slow, so they take their turn.
    set_tests_properties(desktop_${area} PROPERTIES
      LABELS "${labels}"
      TIMEOUT 600
      RUN_SERIAL TRUE
      ENVIRONMENT "PELLORA_BUILD_DIR=${CMAKE_BINARY_DIR};PELLORA_CMAKE=${CMAKE_COMMAND};PELLORA_CPACK=${CMAKE_CPACK_COMMAND};PELLORA_SANITIZE=$<BOOL:${PELLORA_SANITIZE}>")
  endforeach()
  # Two packages (the second relinks the programs with another version), four installs and
  # three windows: a busy machine needs the room.
  set_tests_properties(desktop_upgrade PROPERTIES TIMEOUT 900)
endif()
