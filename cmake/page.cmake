# The page build and embedding step: Vite builds ui/ into the build tree, veltaris-embed
# compresses the result into a generated source, and `veltaris_page` serves it from memory.
# The project's own Node.js (tools/node, installed by scripts/setup when the machine's is too
# old for the page's tools) comes before the machine's, also for the tools npm runs, and
# also in a build folder configured before it was installed.
set(VELTARIS_NODE_BIN ${PROJECT_SOURCE_DIR}/tools/node/bin)
if(EXISTS ${VELTARIS_NODE_BIN}/npm)
  set(VELTARIS_NPM ${VELTARIS_NODE_BIN}/npm)
else()
  find_program(VELTARIS_NPM npm REQUIRED)
endif()

set(VELTARIS_PAGE_DIST ${CMAKE_BINARY_DIR}/page/dist)
set(VELTARIS_PAGE_SOURCE ${CMAKE_BINARY_DIR}/page/page_data.cpp)

file(GLOB_RECURSE VELTARIS_PAGE_INPUTS CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/ui/src/*
  ${PROJECT_SOURCE_DIR}/ui/public/*)
list(FILTER VELTARIS_PAGE_INPUTS EXCLUDE REGEX "\\.(test|e2e)\\.[jt]sx?$")
list(APPEND VELTARIS_PAGE_INPUTS
  ${PROJECT_SOURCE_DIR}/ui/index.html
  ${PROJECT_SOURCE_DIR}/ui/vite.config.ts
  ${PROJECT_SOURCE_DIR}/ui/tsconfig.json
  ${PROJECT_SOURCE_DIR}/ui/package.json)

# The download site's name is a build-time setting the page shows; a change rebuilds the page.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/page/settings.txt CONTENT "${VELTARIS_DOWNLOAD_SITE_NAME}\n")
list(APPEND VELTARIS_PAGE_INPUTS ${CMAKE_BINARY_DIR}/page/settings.txt)

# index.html is written last by Vite, so it stands for the whole output.
add_custom_command(
  OUTPUT ${VELTARIS_PAGE_DIST}/index.html
  COMMAND ${CMAKE_COMMAND} -E env "VITE_DOWNLOAD_SITE_NAME=${VELTARIS_DOWNLOAD_SITE_NAME}"
          --modify "PATH=path_list_prepend:${VELTARIS_NODE_BIN}"
          ${VELTARIS_NPM} run --silent build -- --outDir ${VELTARIS_PAGE_DIST} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${VELTARIS_PAGE_DIST}/index.html
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui
  DEPENDS ${VELTARIS_PAGE_INPUTS}
  COMMENT "Building the page (vite)"
  VERBATIM)

add_custom_command(
  OUTPUT ${VELTARIS_PAGE_SOURCE}
  COMMAND veltaris-embed ${VELTARIS_PAGE_DIST} ${VELTARIS_PAGE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E touch ${VELTARIS_PAGE_SOURCE}
  DEPENDS veltaris-embed ${VELTARIS_PAGE_DIST}/index.html
  COMMENT "Embedding the page"
  VERBATIM)

add_library(veltaris_page STATIC ${PROJECT_SOURCE_DIR}/src/page/page.cpp ${VELTARIS_PAGE_SOURCE})
target_include_directories(veltaris_page PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(veltaris_page PRIVATE ZLIB::ZLIB)
