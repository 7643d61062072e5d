# The served page tree, assembled by scripts/build-www from www/, the npm
# packages in node_modules (installed by scripts/setup) and the stylesheet that
# Tailwind generates. The executable embeds ${WGBOX_WWW_DIR} as a whole.
find_program(NODE_EXECUTABLE node REQUIRED)

set(WGBOX_WWW_DIR ${CMAKE_BINARY_DIR}/www)
file(GLOB_RECURSE wgbox_www_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/www/*)
set(wgbox_www_stamp ${CMAKE_BINARY_DIR}/www.stamp)

add_custom_command(
  OUTPUT ${wgbox_www_stamp}
  COMMAND ${NODE_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/build-www ${WGBOX_WWW_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${wgbox_www_stamp}
  DEPENDS ${wgbox_www_sources}
          ${PROJECT_SOURCE_DIR}/package-lock.json
          ${PROJECT_SOURCE_DIR}/tailwind.config.js
          ${PROJECT_SOURCE_DIR}/scripts/build-www
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Assembling the page tree in ${WGBOX_WWW_DIR}"
  VERBATIM)
add_custom_target(wgbox_www ALL DEPENDS ${wgbox_www_stamp})
