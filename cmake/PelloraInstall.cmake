# Installation and packages. Included from the root CMakeLists once every target exists.
#
#   <prefix>/bin/pellora
#   <prefix>/lib/pellora/libpellora-desktop.so, libpellora-print.so, libpellora-p21.so,
#       pellora-svg-raster (the on-demand modules and the SVG helper program;
#       the program looks for them beside itself, then here: the path is fixed, not multiarch)
#   <prefix>/share/applications/com.pellora.desktop.desktop
#   <prefix>/share/icons/hicolor/512x512/apps/com.pellora.desktop.png
#
# `cpack` in the build folder makes the Debian package (a disk image on macOS).

set(PELLORA_APP_ID com.pellora.desktop)
set(PELLORA_MODULE_DESTINATION lib/pellora)

if(APPLE)
  # A menu-bar application bundle; the modules sit in the bundle at the same place relative
  # to the executable as on Linux (Contents/MacOS/pellora, Contents/lib/pellora).
  if(TARGET pellora)
    set_target_properties(pellora PROPERTIES
      MACOSX_BUNDLE TRUE
      MACOSX_BUNDLE_INFO_PLIST ${PROJECT_SOURCE_DIR}/packaging/macos/Info.plist.in
      MACOSX_BUNDLE_GUI_IDENTIFIER ${PELLORA_APP_ID}
      MACOSX_BUNDLE_BUNDLE_NAME Pellora
      MACOSX_BUNDLE_INFO_STRING "Local print bridge for Pellora"
      MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION}
      MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION})
    install(TARGETS pellora BUNDLE DESTINATION .)
  endif()
  set(PELLORA_MODULE_DESTINATION pellora.app/Contents/lib/pellora)
elseif(TARGET pellora)
  install(TARGETS pellora RUNTIME DESTINATION bin)
endif()

set(PELLORA_MODULES pellora-desktop pellora-print pellora-p21 pellora-svg)
foreach(module ${PELLORA_MODULES})
  if(TARGET ${module})
    install(TARGETS ${module} LIBRARY DESTINATION ${PELLORA_MODULE_DESTINATION})
  endif()
endforeach()
if(TARGET pellora-svg-raster)
  install(TARGETS pellora-svg-raster RUNTIME DESTINATION ${PELLORA_MODULE_DESTINATION})
endif()

# What a person runs: the program, the modules it loads and the tools. `scripts/run` builds
# this target alone, so the first start does not wait for the tests and benchmarks.
add_custom_target(programs)
foreach(target pellora ${PELLORA_MODULES} pellora-svg-raster native-frame render-label p21-emulator p21-decode)
  if(TARGET ${target})
    add_dependencies(programs ${target})
  endif()
endforeach()

if(NOT APPLE)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/${PELLORA_APP_ID}.desktop
          DESTINATION share/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/ui/icon.png
          DESTINATION share/icons/hicolor/512x512/apps
          RENAME ${PELLORA_APP_ID}.png)
endif()

set(CPACK_PACKAGE_NAME pellora)
set(CPACK_PACKAGE_VENDOR Pellora)
# The build's version (cmake/PelloraVersion.cmake), so that a later build's package is the newer
# one to dpkg and apt; read again when cpack runs.
set(CPACK_PACKAGE_VERSION ${PELLORA_BUILD_VERSION})
configure_file(${PROJECT_SOURCE_DIR}/packaging/cpack_version.cmake.in
               ${PROJECT_BINARY_DIR}/packaging/cpack_version.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack_version.cmake)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local print bridge for Pellora")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Prints the labels of live-show listings sent by the companion Chrome extension, on CUPS "
    "printers or a NELKO P21 over Bluetooth, and keeps every job in a local database.")
set(CPACK_PACKAGE_CONTACT "Pellora maintainers <maintainers@pellora.invalid>")
set(CPACK_STRIP_FILES ON)

if(APPLE)
  set(CPACK_GENERATOR DragNDrop)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The libraries the binaries link come from dpkg-shlibdeps; what is only loaded at run time
  # is named here: the web engine's helper process and its data, the X11 and Wayland platform
  # plugins, and the CUPS commands the printer module runs.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  string(CONCAT CPACK_DEBIAN_PACKAGE_DEPENDS
      "libqt6core6, libqt6gui6, libqt6widgets6, libqt6webenginecore6, libqt6webenginewidgets6, "
      "libqt6webchannel6, libqt6webenginecore6-bin, libqt6webengine6-data, qt6-qpa-plugins, "
      "qt6-wayland, "
      "cups-client")
  # The label face is Arial or a metric-compatible copy: without one every print fails. The
  # manual-print card is Chinese: without a CJK face it is a row of empty boxes. Both are
  # needed, not merely recommended (`dpkg -i` and `--no-install-recommends` skip those).
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
      ", fonts-liberation | fonts-croscore, fonts-wqy-microhei | fonts-noto-cjk")

  # Removing the package takes along each user's browser registration that names it.
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(PELLORA_INSTALLED_PROGRAM ${CPACK_PACKAGING_INSTALL_PREFIX}/bin/pellora)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/prerm.in
                 ${PROJECT_BINARY_DIR}/packaging/prerm @ONLY)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/prerm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
endif()

include(CPack)
