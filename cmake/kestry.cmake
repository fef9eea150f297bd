# kestry_unit(NAME <name> SOURCES <files...> [DEPS <targets...>]
#             [HEADERS_OF <targets...>])
# HEADERS_OF names libraries whose headers (their types) the unit's own
# headers speak in while its code calls none of theirs: it neither links them
# nor waits for their build, and scripts/depcheck counts the includes as
# declared. Whoever runs the code links the real libraries.
# Declares the static library of one unit as target kestry_<name>. The source
# root is the include root, so headers are included as "internal/<unit>/x.h".
# Lists only the given sources that exist, warning about the others, so a
# unit being written does not stop every other unit from configuring.
function(kestry_existing_sources out)
  set(found)
  foreach(src IN LISTS ARGN)
    if(IS_ABSOLUTE ${src})
      set(path ${src})
    else()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(EXISTS ${path})
      list(APPEND found ${src})
    else()
      message(WARNING "kestry: ${CMAKE_CURRENT_SOURCE_DIR}: missing source ${src}")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# With KESTRY_PCH the standard headers nearly every unit includes, and the
# base headers most of them include, are compiled once into a precompiled
# header that every unit's library reads instead of parsing them again: about
# a third of a typical object's compile time. Release builds only (see
# scripts/build): the sanitizer and test builds compile each file as it
# stands, which also keeps a missing include of any file an error there.
option(KESTRY_PCH "Precompile the common standard and base headers once for every unit" OFF)
if(KESTRY_PCH)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/kestry_pch.cpp CONTENT "")
  add_library(kestry_pch OBJECT ${CMAKE_BINARY_DIR}/kestry_pch.cpp)
  target_include_directories(kestry_pch PRIVATE ${CMAKE_SOURCE_DIR})
  # The GLib units get -pthread from its pkg-config flags, and a PCH is read
  # only with the macros it was made with; every unit gets it here. With
  # glibc it defines _REENTRANT alone, which selects nothing that a C++
  # build (_GNU_SOURCE) does not have already.
  target_compile_options(kestry_pch PRIVATE -pthread)
  target_precompile_headers(kestry_pch PRIVATE
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
    <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
    <thread> <utility> <vector>
    ${CMAKE_SOURCE_DIR}/internal/base/error.h ${CMAKE_SOURCE_DIR}/internal/base/bytes.h
    ${CMAKE_SOURCE_DIR}/internal/base/sync.h ${CMAKE_SOURCE_DIR}/internal/base/context.h)
endif()

function(kestry_unit)
  cmake_parse_arguments(U "" "NAME" "SOURCES;DEPS;HEADERS_OF" ${ARGN})
  kestry_existing_sources(U_SOURCES ${U_SOURCES})
  foreach(h IN LISTS U_HEADERS_OF)
    set_property(GLOBAL APPEND PROPERTY KESTRY_HEADERS_OF "kestry_${U_NAME}=${h}")
  endforeach()
  if(NOT U_SOURCES)
    # A header-only unit.
    add_library(kestry_${U_NAME} INTERFACE)
    target_include_directories(kestry_${U_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(kestry_${U_NAME} INTERFACE ${U_DEPS} Threads::Threads)
    return()
  endif()
  add_library(kestry_${U_NAME} STATIC ${U_SOURCES})
  target_include_directories(kestry_${U_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(kestry_${U_NAME} PUBLIC ${U_DEPS} Threads::Threads)
  if(KESTRY_PCH)
    target_precompile_headers(kestry_${U_NAME} REUSE_FROM kestry_pch)
    target_compile_options(kestry_${U_NAME} PRIVATE -pthread)
  endif()
endfunction()

# kestry_test(NAME <name> SOURCES <files...> [DEPS <targets...>])
# One GoogleTest binary per unit. Its cases become ctest tests labelled
# "unit" in groups of KESTRY_TEST_CASES_PER_PROCESS, one process per group,
# named <name>_test/<n>, so ctest -j runs the groups in parallel. With 1,
# each case is a ctest test of its own, named after the case.
set(KESTRY_TEST_CASES_PER_PROCESS 10 CACHE STRING
    "Test cases of a unit test binary run in one process (1: one process per case)")
set(KESTRY_TEST_GROUPS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/kestry_test_groups.cmake)
function(kestry_test)
  if(NOT KESTRY_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  kestry_existing_sources(T_SOURCES ${T_SOURCES})
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${T_NAME}_test ${T_SOURCES})
  target_link_libraries(${T_NAME}_test PRIVATE ${T_DEPS} GTest::gtest_main GTest::gmock)
  # Listing a large sanitized binary's cases takes seconds on a busy machine;
  # the default 5 s limit would fail the whole binary there.
  if(KESTRY_TEST_CASES_PER_PROCESS LESS_EQUAL 1)
    gtest_discover_tests(${T_NAME}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS unit TIMEOUT 120)
    return()
  endif()
  # The cases are listed right after the link, in parallel with the rest of
  # the build, rather than one binary after another when ctest starts.
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_test_groups.cmake)
  add_custom_command(
    TARGET ${T_NAME}_test POST_BUILD
    BYPRODUCTS ${tests_file}
    COMMAND ${CMAKE_COMMAND} -D TEST_TARGET=${T_NAME}_test
            -D TEST_EXECUTABLE=$<TARGET_FILE:${T_NAME}_test>
            -D TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR} -D CTEST_FILE=${tests_file}
            -D CASES_PER_PROCESS=${KESTRY_TEST_CASES_PER_PROCESS} -D DISCOVERY_TIMEOUT=60
            -D TEST_TIMEOUT=600 -D TEST_LABELS=unit
            -P ${KESTRY_TEST_GROUPS_SCRIPT}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_test_include.cmake)
  file(WRITE ${include_file}
       "if(EXISTS \"${tests_file}\")\n"
       "  include(\"${tests_file}\")\n"
       "else()\n"
       "  add_test(${T_NAME}_test_NOT_BUILT ${T_NAME}_test_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# kestry_fuzz(NAME <name> SOURCES <files...> [DEPS <targets...>])
# A libFuzzer target, built only in the clang fuzz build (scripts/fuzz).
# Every target joins the fuzz_all target.
function(kestry_fuzz)
  if(NOT KESTRY_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${F_NAME}_fuzz ${F_SOURCES})
  target_link_libraries(${F_NAME}_fuzz PRIVATE ${F_DEPS})
  target_compile_options(${F_NAME}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME}_fuzz PRIVATE -fsanitize=fuzzer)
  if(NOT TARGET fuzz_all)
    add_custom_target(fuzz_all)
  endif()
  add_dependencies(fuzz_all ${F_NAME}_fuzz)
  set_property(GLOBAL APPEND PROPERTY KESTRY_FUZZ_TARGETS ${F_NAME}_fuzz)
endfunction()

# kestry_bench(NAME <name> SOURCES <files...> [DEPS <targets...>])
# A Google Benchmark binary, built only with KESTRY_BENCH (scripts/bench).
function(kestry_bench)
  if(NOT KESTRY_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${B_NAME}_bench ${B_SOURCES})
  target_link_libraries(${B_NAME}_bench PRIVATE ${B_DEPS} benchmark::benchmark)
  set_target_properties(${B_NAME}_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
