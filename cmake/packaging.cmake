# Installation and packages. The launcher installs as one self-contained folder (the
# portable install unit that a launcher update replaces as a whole):
#   <prefix>/lib/veltaris-launcher/{veltaris-launcher, icons/...}
# plus, for the Debian package, a command link, a desktop entry and the icon.
# macOS builds the application bundle instead (cmake/macos-bundle.cmake).
include(GNUInstallDirs)
set(VELTARIS_UNIT_DIR ${CMAKE_INSTALL_LIBDIR}/veltaris-launcher)

if(TARGET veltaris-launcher)
  install(TARGETS veltaris-launcher RUNTIME DESTINATION ${VELTARIS_UNIT_DIR} COMPONENT launcher)
  if(TARGET veltaris_icons)
    install(FILES ${CMAKE_BINARY_DIR}/icons/32x32.png ${CMAKE_BINARY_DIR}/icons/128x128.png
                  ${CMAKE_BINARY_DIR}/icons/128x128@2x.png
            DESTINATION ${VELTARIS_UNIT_DIR}/icons COMPONENT launcher)
    install(FILES ${CMAKE_BINARY_DIR}/icons/128x128.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps
            RENAME veltaris-launcher.png COMPONENT desktop)
  endif()
  # The portable tarball's folder may replace itself through a signed launcher update; the
  # marker says so. The Debian package's copy belongs to the package manager and has none.
  file(WRITE ${CMAKE_BINARY_DIR}/portable/.veltaris-portable "")
  install(FILES ${CMAKE_BINARY_DIR}/portable/.veltaris-portable DESTINATION ${VELTARIS_UNIT_DIR} COMPONENT portable)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/linux/veltaris-launcher.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
  # bin/veltaris-launcher -> ../lib/veltaris-launcher/veltaris-launcher
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(CREATE_LINK \"../${VELTARIS_UNIT_DIR}/veltaris-launcher\"
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/veltaris-launcher\" SYMBOLIC)"
    COMPONENT desktop)
endif()

set(CPACK_PACKAGE_NAME "veltaris-launcher")
set(CPACK_PACKAGE_VENDOR "Veltaris")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Install, update, and launch the Veltaris Simulator")
set(CPACK_PACKAGE_CONTACT "Veltaris <launcher@veltaris.example>")
set(CPACK_PACKAGE_FILE_NAME "veltaris-launcher-${PROJECT_VERSION}-linux-x86_64")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "games")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
include(CPack)
