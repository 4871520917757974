# Run on a Mac after the launcher is linked: copies every non-system dylib the executable
# needs (and what those need) into Contents/Frameworks, rewrites their install names to
# @executable_path/../Frameworks/..., and signs the bundle ad hoc.
#   cmake -DBUNDLE=<path to Veltaris Launcher.app> -P cmake/bundle-dylibs.cmake
if(NOT BUNDLE OR NOT IS_DIRECTORY "${BUNDLE}")
  message(FATAL_ERROR "bundle-dylibs: pass -DBUNDLE=<the .app>")
endif()
include(BundleUtilities)
# fixup_bundle copies into Contents/Frameworks and runs install_name_tool on each copy and
# on the executable; libraries below /usr/lib and /System stay the system's.
set(BU_CHMOD_BUNDLE_ITEMS ON)
fixup_bundle("${BUNDLE}" "" "")
verify_app("${BUNDLE}")
execute_process(COMMAND codesign --force --deep --sign - "${BUNDLE}" RESULT_VARIABLE signed)
if(NOT signed EQUAL 0)
  message(FATAL_ERROR "bundle-dylibs: the ad hoc signature failed")
endif()
