# The macOS application bundle "Veltaris Launcher.app":
#   Contents/Info.plist            resources/macos/Info.plist.in (identifier, version, macOS 11)
#   Contents/MacOS/Veltaris Launcher
#   Contents/Resources/icon.icns   made from resources/icons (cmake/icons.cmake, png2icns)
#   Contents/Frameworks/           the third-party dylibs, install names rewritten
#                                  (cmake/bundle-dylibs.cmake, after every link on a Mac)
# The bundle as a whole is the launcher's install unit, which a launcher update replaces.
# On a Mac it holds the launcher; the macOS compile check, which cannot link the launcher,
# gives the same layout with a small arm64 program in the executable's place, for
# scripts/package-macos to check.
set(VELTARIS_BUNDLE_NAME "Veltaris Launcher")
set(VELTARIS_BUNDLE_EXECUTABLE "${VELTARIS_BUNDLE_NAME}")
configure_file(${CMAKE_SOURCE_DIR}/resources/macos/Info.plist.in ${CMAKE_BINARY_DIR}/macos/Info.plist @ONLY)
set(VELTARIS_BUNDLE_ICON ${CMAKE_BINARY_DIR}/icons/icon.icns)

function(veltaris_make_bundle target)
  set_target_properties(${target} PROPERTIES
    MACOSX_BUNDLE TRUE
    OUTPUT_NAME "${VELTARIS_BUNDLE_EXECUTABLE}"
    MACOSX_BUNDLE_INFO_PLIST ${CMAKE_BINARY_DIR}/macos/Info.plist)
  if(TARGET veltaris_icons)
    target_sources(${target} PRIVATE ${VELTARIS_BUNDLE_ICON})
    set_source_files_properties(${VELTARIS_BUNDLE_ICON} TARGET_DIRECTORY ${target} PROPERTIES
      MACOSX_PACKAGE_LOCATION Resources GENERATED TRUE)
    add_dependencies(${target} veltaris_icons)
  endif()
endfunction()

if(VELTARIS_MACOS_CROSS_CHECK)
  add_executable(veltaris-bundle-layout ${CMAKE_SOURCE_DIR}/resources/macos/layout_placeholder.c)
  veltaris_make_bundle(veltaris-bundle-layout)
  # An empty Frameworks folder where a Mac build puts the dylibs.
  add_custom_command(TARGET veltaris-bundle-layout POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "$<TARGET_BUNDLE_CONTENT_DIR:veltaris-bundle-layout>/Frameworks"
    VERBATIM)
elseif(APPLE AND TARGET veltaris-launcher)
  veltaris_make_bundle(veltaris-launcher)
  # Homebrew's dylibs (curl, OpenSSL, libarchive, libsodium, wxWidgets, ...) go into the
  # bundle with install names that point there; the system's stay where they are. Every
  # Mach-O file is then signed ad hoc so that it runs on Apple silicon (a release is signed
  # again by scripts/package-macos).
  add_custom_command(TARGET veltaris-launcher POST_BUILD
    COMMAND ${CMAKE_COMMAND} "-DBUNDLE=$<TARGET_BUNDLE_DIR:veltaris-launcher>" -P ${CMAKE_SOURCE_DIR}/cmake/bundle-dylibs.cmake
    VERBATIM)
endif()
