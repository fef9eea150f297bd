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
