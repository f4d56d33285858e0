# The web front end travels inside the program: every file of ui/ (names
# beginning with a dot excepted) becomes a byte array of a generated source
# of vw_console. A file that is missing or added later changes the list at
# the next configure; a changed file regenerates the source at build time.
file(GLOB_RECURSE VW_UI_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false
  ${CMAKE_CURRENT_SOURCE_DIR}/ui/*)
list(FILTER VW_UI_FILES EXCLUDE REGEX "/\\.[^/]*$")
set(VW_UI_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/ui_assets.cpp)
add_custom_command(
  OUTPUT ${VW_UI_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${CMAKE_CURRENT_SOURCE_DIR}/ui -DOUT=${VW_UI_ASSETS_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_ui.cmake
  DEPENDS ${VW_UI_FILES} ${CMAKE_CURRENT_LIST_DIR}/embed_ui.cmake
  COMMENT "Embedding the web front end"
  VERBATIM)
target_sources(vw_console PRIVATE ${VW_UI_ASSETS_CPP})
