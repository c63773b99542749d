# Turns every *.sql file of a folder into one generated C++ source that lists
# the files by name with their text, as the static table a function returns.
# Usage: cmake -DDIR=<folder> -DOUT=<generated .cc> -DHEADER=<include> -DNS=<namespace>
#              -DTYPE=<element type> -DFUNC=<function name> -P embed_sql.cmake
file(GLOB files RELATIVE ${DIR} ${DIR}/*.sql)
list(SORT files)
set(body "// Generated from ${DIR} by embed_sql.cmake; do not edit.\n")
string(APPEND body "#include \"${HEADER}\"\n\nnamespace ${NS} {\n\n")
string(APPEND body "const std::vector<${TYPE}>& ${FUNC}() {\n")
string(APPEND body "  static const std::vector<${TYPE}> files = {\n")
foreach(f ${files})
  file(READ ${DIR}/${f} text)
  string(FIND "${text}" ")orim_sql\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${f} holds the raw-string delimiter )orim_sql\"")
  endif()
  string(APPEND body "      {\"${f}\", R\"orim_sql(${text})orim_sql\"},\n")
endforeach()
string(APPEND body "  };\n  return files;\n}\n\n}  // namespace ${NS}\n")
# Rewrite only on change, so the library is not rebuilt needlessly.
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL body)
  file(WRITE ${OUT} "${body}")
endif()
