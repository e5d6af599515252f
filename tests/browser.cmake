# The browsers' side of registration: the program's stderr lines for other Chromium-family
# browsers, and a real Chromium (Debian's `chromium`) that must find and start the host after
# `--register-host`, on its default profile folder under a temporary HOME.
#
# A release build allows only the companion extension. The Chromium test loads a small
# extension of its own (tests/browser/extension, whose "key" fixes its ID), so it drives a copy
# of the program built from the same sources and libraries with that one ID added. The program
# that is installed is never built with it.
set(PELLORA_TEST_EXTENSION_ID npghgphaalkcjkencchhffefbafggjkh)

get_target_property(registration_dir pellora_registration SOURCE_DIR)
get_target_property(registration_sources pellora_registration SOURCES)
list(TRANSFORM registration_sources PREPEND ${registration_dir}/)
add_library(pellora_registration_browser_test STATIC ${registration_sources})
target_include_directories(pellora_registration_browser_test PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_registration_browser_test PRIVATE
  $<TARGET_PROPERTY:pellora_registration,LINK_LIBRARIES>)
target_compile_definitions(pellora_registration_browser_test PRIVATE
  "PELLORA_EXTENSION_IDS=\"${PELLORA_EXTENSION_IDS},${PELLORA_TEST_EXTENSION_ID}\"")

get_target_property(main_dir pellora SOURCE_DIR)
get_target_property(main_sources pellora SOURCES)
list(TRANSFORM main_sources PREPEND ${main_dir}/)
get_target_property(main_libraries pellora LINK_LIBRARIES)
list(TRANSFORM main_libraries REPLACE "^pellora_registration$" pellora_registration_browser_test)
add_executable(pellora_browser_host ${main_sources})
target_include_directories(pellora_browser_host PRIVATE
  $<TARGET_PROPERTY:pellora,INCLUDE_DIRECTORIES>)
target_link_libraries(pellora_browser_host PRIVATE ${main_libraries})
target_link_options(pellora_browser_host PRIVATE $<TARGET_PROPERTY:pellora,LINK_OPTIONS>)
set_target_properties(pellora_browser_host PROPERTIES
  OUTPUT_NAME pellora
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/browser-host)

pellora_test(NAME browser_test
  SOURCES browser_registration_test.cpp browser_chromium_test.cpp
  LIBS pellora_test_host nlohmann_json::nlohmann_json
  LABELS "integration;browser")
if(TARGET browser_test)
  add_dependencies(browser_test pellora_browser_host)
  target_compile_definitions(browser_test PRIVATE
    PELLORA_BROWSER_HOST="$<TARGET_FILE:pellora_browser_host>"
    PELLORA_TEST_EXTENSION_DIR="${CMAKE_CURRENT_SOURCE_DIR}/browser/extension"
    PELLORA_TEST_EXTENSION_ID="${PELLORA_TEST_EXTENSION_ID}")
endif()
