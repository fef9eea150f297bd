# kestry_unit(NAME <name> SOURCES <files...> [DEPS <targets...>])
# Declares the static library of one unit as target kestry_<name>. The source
# root is the include root, so headers are included as "internal/<unit>/x.h".
function(kestry_unit)
  cmake_parse_arguments(U "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(kestry_${U_NAME} STATIC ${U_SOURCES})
  target_include_directories(kestry_${U_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(kestry_${U_NAME} PUBLIC ${U_DEPS} Threads::Threads)
endfunction()

# kestry_test(NAME <name> SOURCES <files...> [DEPS <targets...>])
# One GoogleTest binary per unit; each test case becomes a ctest test
# labelled "unit", so ctest -j runs them in parallel.
function(kestry_test)
  if(NOT KESTRY_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${T_NAME}_test ${T_SOURCES})
  target_link_libraries(${T_NAME}_test PRIVATE ${T_DEPS} GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${T_NAME}_test DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS unit TIMEOUT 120)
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
