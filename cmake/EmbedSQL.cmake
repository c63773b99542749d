# Embeds a folder's *.sql files as a table of (name, text), made at build time.
#   embed_sql(<out var> DIR <folder> HEADER <include> NS <namespace> TYPE <element type>
#             FUNC <function> COMMENT <text>)
# sets <out var> to the generated source. The list of file names is written
# at configure time and rewritten only when it changes: a removed file makes
# the generated table older than the list, so it is made again (the
# remaining files alone would all be older than it).
set(ORIM_EMBED_SQL_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_sql.cmake)
function(embed_sql out_var)
  cmake_parse_arguments(E "" "DIR;HEADER;NS;TYPE;FUNC;COMMENT" "" ${ARGN})
  file(GLOB sql CONFIGURE_DEPENDS ${E_DIR}/*.sql)
  get_filename_component(stem ${E_DIR} NAME)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${stem}_data.cc)
  set(list ${CMAKE_CURRENT_BINARY_DIR}/${stem}.list)
  string(JOIN "\n" names ${sql})
  file(CONFIGURE OUTPUT ${list} CONTENT "${names}\n")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} -DOUT=${out} -DHEADER=${E_HEADER} -DNS=${E_NS}
            -DTYPE=${E_TYPE} -DFUNC=${E_FUNC} -P ${ORIM_EMBED_SQL_SCRIPT}
    DEPENDS ${sql} ${list} ${ORIM_EMBED_SQL_SCRIPT}
    COMMENT "${E_COMMENT}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
