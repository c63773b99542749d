# Writes the build's identity into a small header, run by the build (not by
# the configure step) so that every build records the current revision.
# Inputs: SOURCE_DIR, OUT, VERSION, COMMIT, TOOLCHAIN.
# The date is SOURCE_DATE_EPOCH when set (reproducible builds), else the
# time of the revision's commit, else (a source tree without git, such as an
# unpacked source archive, whose files carry the commit's time) the
# modification time of the top CMakeLists.txt. It never is the time of the
# build, so an unchanged tree keeps the header as it is and nothing that
# includes it is rebuilt.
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
set(date "")
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "" AND NOT revision STREQUAL "")
  execute_process(
    COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} log -1 --format=%ct ${revision}
    OUTPUT_VARIABLE commit_time
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE git_rc)
  if(git_rc EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
    # string(TIMESTAMP) formats SOURCE_DATE_EPOCH in place of the clock.
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
  endif()
endif()
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
else()
  file(TIMESTAMP ${SOURCE_DIR}/CMakeLists.txt date "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()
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
