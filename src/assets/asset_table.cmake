# qavo_add_asset_table(<target> SOURCE_DIR <dir> [DEPENDS <files or targets>...])
# A static library holding the files of <dir> as the program's embedded asset
# table (`qavo::assets::embedded_assets()`). Release builds compress with brotli
# quality 11; test builds use a lower quality to keep the build quick.
find_program(QAVO_NODE node REQUIRED)
set(QAVO_ASSET_TABLE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/build_asset_table.mjs" CACHE INTERNAL "The asset table build step")

function(qavo_add_asset_table target)
  cmake_parse_arguments(ARG "" "SOURCE_DIR" "DEPENDS" ${ARGN})
  if(QAVO_TEST_BUILD)
    set(quality 5)
  else()
    set(quality 11)
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(symbol "${target}_data")
  add_custom_command(
    OUTPUT "${out}/${symbol}.cpp" "${out}/${symbol}.bin"
    COMMAND ${QAVO_NODE} "${QAVO_ASSET_TABLE_SCRIPT}" "${ARG_SOURCE_DIR}" "${out}" ${quality} ${symbol}
    DEPENDS "${QAVO_ASSET_TABLE_SCRIPT}" ${ARG_DEPENDS}
    COMMENT "Compressing ${ARG_SOURCE_DIR} into the asset table ${target}"
    VERBATIM)
  add_library(${target} STATIC "${out}/${symbol}.cpp")
  set_source_files_properties("${out}/${symbol}.cpp" PROPERTIES OBJECT_DEPENDS "${out}/${symbol}.bin")
  target_link_libraries(${target} PUBLIC qavo_host)
endfunction()
