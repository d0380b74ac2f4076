# The pages: Vite builds ui/ into ui/dist, then the generator embeds ui/dist as the compressed
# asset table that sorv_window compiles in. A page change therefore needs a rebuild.
file(GLOB_RECURSE SORV_UI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/src/*)
list(FILTER SORV_UI_SOURCES EXCLUDE REGEX "\\.test\\.ts$")
set(SORV_ASSET_TABLE ${CMAKE_BINARY_DIR}/generated/window/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${SORV_ASSET_TABLE}
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-pages.sh ${CMAKE_SOURCE_DIR}/ui ${SORV_ASSET_TABLE}
  DEPENDS ${SORV_UI_SOURCES}
          ${CMAKE_SOURCE_DIR}/ui/index.html ${CMAKE_SOURCE_DIR}/ui/sorv-bar.html
          ${CMAKE_SOURCE_DIR}/ui/package-lock.json ${CMAKE_SOURCE_DIR}/ui/vite.config.ts
          ${CMAKE_SOURCE_DIR}/ui/tailwind.config.js ${CMAKE_SOURCE_DIR}/ui/postcss.config.js
          ${CMAKE_SOURCE_DIR}/ui/tsconfig.json
          ${CMAKE_SOURCE_DIR}/scripts/build-pages.sh ${CMAKE_SOURCE_DIR}/scripts/gen_page_assets.py
  COMMENT "Building the pages and their asset table"
  VERBATIM)
target_sources(sorv_window PRIVATE ${SORV_ASSET_TABLE})
