# Writes the build's identity into a small header, run by the build (not by
# the configure step) so that every build records the current revision and
# time. Inputs: SOURCE_DIR, OUT, VERSION, COMMIT, TOOLCHAIN.
# The build time honours SOURCE_DATE_EPOCH for reproducible builds.
set(revision "")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(
    COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE revision
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE git_rc)
  if(NOT git_rc EQUAL 0)
    set(revision "")
  endif()
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUT}.tmp
  "// Generated at build time by cmake/BuildStamp.cmake.\n"
  "#pragma once\n"
  "#define ORIM_STAMP_VERSION \"${VERSION}\"\n"
  "#define ORIM_STAMP_COMMIT \"${COMMIT}\"\n"
  "#define ORIM_STAMP_DATE \"${date}\"\n"
  "#define ORIM_STAMP_VCS_REVISION \"${revision}\"\n"
  "#define ORIM_STAMP_TOOLCHAIN \"${TOOLCHAIN}\"\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
