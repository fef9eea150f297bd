# Writes the build stamp header: the source revision and the time it was
# written. Run at every build (cmake -P) with SOURCE_DIR and OUTPUT set. The
# header is rewritten only when the revision differs from the one it holds, so
# an unchanged checkout rebuilds nothing and the date stays that of the build
# that first saw the revision.
set(commit "")
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE commit
  RESULT_VARIABLE rc
  ERROR_QUIET
  OUTPUT_STRIP_TRAILING_WHITESPACE)
string(LENGTH "${commit}" commit_length)
if(NOT rc EQUAL 0 OR NOT commit_length EQUAL 40 OR NOT commit MATCHES "^[0-9a-f]+$")
  # Not built from a git checkout (or from one whose revision is not a
  # 40-digit object name): the fixed placeholder.
  set(commit "0000000000000000000000000000000000000000")
endif()

if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" existing)
  string(FIND "${existing}" "#define KESTRY_BUILD_COMMIT \"${commit}\"" found)
  if(NOT found EQUAL -1)
    return()
  endif()
endif()

string(TIMESTAMP build_date "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time by internal/buildinfo/stamp.cmake; do not edit.\n"
  "#define KESTRY_BUILD_COMMIT \"${commit}\"\n"
  "#define KESTRY_BUILD_DATE \"${build_date}\"\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
