# Run by ctest (cmake -P) before it lists the tests: writes CTEST_FILE with
# one ctest test per group of at most CASES_PER_PROCESS consecutive cases of
# TEST_EXECUTABLE, named <target>/<n>. A sanitized test binary spends most of
# a one-case run starting up and checking for leaks at exit, so running a
# group of cases in one process keeps every check at a fraction of the cost.
#
# Inputs: TEST_TARGET, TEST_EXECUTABLE, TEST_WORKING_DIR, CTEST_FILE,
# CASES_PER_PROCESS, DISCOVERY_TIMEOUT, TEST_TIMEOUT, TEST_LABELS.

# Listing runs no test; a leak check at its exit would only cost time.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE output
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${output}")
endif()

# The listing is "Suite." lines, each followed by "  Case" lines; typed and
# value-parameterised ones carry a "# ..." comment after the name.
string(REPLACE ";" "" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(cases)
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line MATCHES "^  +([^ ]+)$")
    list(APPEND cases "${suite}${CMAKE_MATCH_1}")
  elseif(line MATCHES "^([^ ]+\\.)$")
    set(suite "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(script "")
set(group "")
set(count 0)
set(index 0)
list(LENGTH cases total)
foreach(name IN LISTS cases)
  list(APPEND group "${name}")
  math(EXPR count "${count} + 1")
  list(LENGTH group size)
  if(size EQUAL CASES_PER_PROCESS OR count EQUAL total)
    math(EXPR index "${index} + 1")
    list(JOIN group ":" filter)
    string(APPEND script
      "add_test([==[${TEST_TARGET}/${index}]==] [==[${TEST_EXECUTABLE}]==] "
      "[==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${TEST_TARGET}/${index}]==] PROPERTIES "
      "WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==] LABELS [==[${TEST_LABELS}]==] "
      "TIMEOUT ${TEST_TIMEOUT})\n")
    set(group "")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
