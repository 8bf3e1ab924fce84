# tb_library(NAME SOURCES a.cpp b.cpp DEPS lib1 lib2)
# A static library tb_NAME with the include root at src/, linking DEPS publicly.
function(tb_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tb_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tb_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tb_${name} PUBLIC ${ARG_DEPS})
endfunction()

# tb_test(NAME SOURCES a_test.cpp DEPS tb_x)
# A GoogleTest executable registered with ctest; tests run in the build tree.
function(tb_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
