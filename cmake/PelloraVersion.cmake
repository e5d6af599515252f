# Which build this is. Every build names the commit it was made from: the project's version,
# then the number of commits in the history and the commit itself ("0.2.0+68.1a2b3c4"), so
# `--version`, the diagnostics export, the window and the package tell two builds apart, and a
# later commit sorts as the newer package. A tree without its history is the project's
# version alone. PELLORA_VERSION_OVERRIDE names the version outright, and PELLORA_BUILD_VERSION in
# the environment of one `cmake --build` does the same for that build alone (a second package
# of the same objects, say).
#
# The version is worked out again at every build, not only when CMake configures, and lands
# in one small generated source file that is rewritten only when the version changes: a new
# commit recompiles that file and relinks, nothing else.

set(PELLORA_VERSION_OVERRIDE "" CACHE STRING
    "The build's version as written (empty: worked out from the project version and the history)")

set(PELLORA_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
set(PELLORA_BUILD_VERSION_SOURCE ${PELLORA_GENERATED_DIR}/platform/build_version.cpp)
# The same version as plain text, for what reads it outside the compiler (the package).
set(PELLORA_BUILD_VERSION_TEXT ${PELLORA_GENERATED_DIR}/build_version.txt)

find_package(Git QUIET)
set(_pellora_version_command ${CMAKE_COMMAND}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DBASE_VERSION=${PROJECT_VERSION}
    -DOVERRIDE=${PELLORA_VERSION_OVERRIDE}
    -DGIT=${GIT_EXECUTABLE}
    -DSOURCE_OUTPUT=${PELLORA_BUILD_VERSION_SOURCE}
    -DTEXT_OUTPUT=${PELLORA_BUILD_VERSION_TEXT}
    -P ${PROJECT_SOURCE_DIR}/cmake/write_build_version.cmake)

# Once now, so the files exist for the first build and for the package's settings.
execute_process(COMMAND ${_pellora_version_command} COMMAND_ERROR_IS_FATAL ANY)
file(READ ${PELLORA_BUILD_VERSION_TEXT} PELLORA_BUILD_VERSION)
string(STRIP "${PELLORA_BUILD_VERSION}" PELLORA_BUILD_VERSION)

# And at every build: the outputs are byproducts, so Ninja looks at them again afterwards and
# rebuilds only what depends on a file that really changed.
add_custom_target(pellora_build_version
  COMMAND ${_pellora_version_command}
  BYPRODUCTS ${PELLORA_BUILD_VERSION_SOURCE} ${PELLORA_BUILD_VERSION_TEXT}
  COMMENT "Working out the build's version"
  VERBATIM)
