# The application icon set, generated at build time from one source image:
# 32x32.png, 128x128.png, 128x128@2x.png, icon.icns (macOS) and icon.ico (Windows).
find_program(RSVG_CONVERT rsvg-convert)
find_program(PNG2ICNS png2icns)
find_program(IMAGEMAGICK_CONVERT convert)

set(VELTARIS_ICON_SOURCE ${CMAKE_SOURCE_DIR}/resources/icons/icon.svg)
set(VELTARIS_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(VELTARIS_ICON_FILES
  ${VELTARIS_ICON_DIR}/32x32.png ${VELTARIS_ICON_DIR}/128x128.png ${VELTARIS_ICON_DIR}/128x128@2x.png
  ${VELTARIS_ICON_DIR}/icon.icns ${VELTARIS_ICON_DIR}/icon.ico)

if(RSVG_CONVERT AND PNG2ICNS AND IMAGEMAGICK_CONVERT)
  add_custom_command(
    OUTPUT ${VELTARIS_ICON_FILES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VELTARIS_ICON_DIR}
    COMMAND ${RSVG_CONVERT} -w 32 -h 32 ${VELTARIS_ICON_SOURCE} -o ${VELTARIS_ICON_DIR}/32x32.png
    COMMAND ${RSVG_CONVERT} -w 128 -h 128 ${VELTARIS_ICON_SOURCE} -o ${VELTARIS_ICON_DIR}/128x128.png
    COMMAND ${RSVG_CONVERT} -w 256 -h 256 ${VELTARIS_ICON_SOURCE} -o ${VELTARIS_ICON_DIR}/128x128@2x.png
    COMMAND ${RSVG_CONVERT} -w 512 -h 512 ${VELTARIS_ICON_SOURCE} -o ${VELTARIS_ICON_DIR}/512.png
    COMMAND ${RSVG_CONVERT} -w 16 -h 16 ${VELTARIS_ICON_SOURCE} -o ${VELTARIS_ICON_DIR}/16.png
    COMMAND ${RSVG_CONVERT} -w 48 -h 48 ${VELTARIS_ICON_SOURCE} -o ${VELTARIS_ICON_DIR}/48.png
    COMMAND ${PNG2ICNS} ${VELTARIS_ICON_DIR}/icon.icns ${VELTARIS_ICON_DIR}/16.png ${VELTARIS_ICON_DIR}/32x32.png
            ${VELTARIS_ICON_DIR}/48.png ${VELTARIS_ICON_DIR}/128x128.png ${VELTARIS_ICON_DIR}/128x128@2x.png
            ${VELTARIS_ICON_DIR}/512.png > /dev/null
    COMMAND ${IMAGEMAGICK_CONVERT} ${VELTARIS_ICON_DIR}/16.png ${VELTARIS_ICON_DIR}/32x32.png
            ${VELTARIS_ICON_DIR}/48.png ${VELTARIS_ICON_DIR}/128x128@2x.png ${VELTARIS_ICON_DIR}/icon.ico
    DEPENDS ${VELTARIS_ICON_SOURCE}
    COMMENT "Generating the application icons"
    VERBATIM)
  add_custom_target(veltaris_icons ALL DEPENDS ${VELTARIS_ICON_FILES})
else()
  message(WARNING "rsvg-convert, png2icns or convert missing: the application icons are not generated (run scripts/setup)")
endif()
