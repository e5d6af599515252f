# Installation and packages. Included from the root CMakeLists once every target exists.
#
#   <prefix>/bin/pellora
#   <prefix>/lib/pellora/libpellora-desktop.so, libpellora-print.so, pellora-svg-raster
#       (the on-demand modules and the SVG helper program;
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

foreach(module pellora-desktop pellora-print)
  if(TARGET ${module})
    install(TARGETS ${module} LIBRARY DESTINATION ${PELLORA_MODULE_DESTINATION})
  endif()
endforeach()
if(TARGET pellora-svg-raster)
  install(TARGETS pellora-svg-raster RUNTIME DESTINATION ${PELLORA_MODULE_DESTINATION})
endif()

if(NOT APPLE)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/${PELLORA_APP_ID}.desktop
          DESTINATION share/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/ui/icon.png
          DESTINATION share/icons/hicolor/512x512/apps
          RENAME ${PELLORA_APP_ID}.png)
endif()

set(CPACK_PACKAGE_NAME pellora)
set(CPACK_PACKAGE_VENDOR Pellora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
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
  # is named here: the web engine's helper process and its data, the X11 platform plugin,
  # and the CUPS commands the printer module runs.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  string(CONCAT CPACK_DEBIAN_PACKAGE_DEPENDS
      "libqt6core6, libqt6gui6, libqt6widgets6, libqt6webenginecore6, libqt6webenginewidgets6, "
      "libqt6webchannel6, libqt6webenginecore6-bin, libqt6webengine6-data, qt6-qpa-plugins, "
      "cups-client")
  # The manual-print card is Chinese, and labels want a metric-compatible Arial.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
      "fonts-wqy-microhei | fonts-noto-cjk, fonts-liberation | fonts-croscore")
endif()

include(CPack)
