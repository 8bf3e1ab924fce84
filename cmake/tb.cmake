# tb_library(NAME SOURCES a.cpp b.cpp DEPS lib1 lib2)
# A static library tb_NAME with the include root at src/, linking DEPS publicly.
function(tb_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tb_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tb_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tb_${name} PUBLIC ${ARG_DEPS})
endfunction()

# The test programs whose code runs threads of its own. Their tests carry the
# ctest label "threads", and `make tsan` runs them under ThreadSanitizer.
set(TB_THREAD_TESTS mirror_test throttle_test pipe_test tessik_sim_test offsite_test transfer_test
    http_server_test env_test)

# tb_test(NAME SOURCES a_test.cpp DEPS tb_x [TIMEOUT seconds] [LABELS label])
# A GoogleTest executable registered with ctest; tests run in the build tree.
# TIMEOUT (default 120) is a safety net against hangs, not a measure.
function(tb_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set(props TIMEOUT ${ARG_TIMEOUT})
  set(labels ${ARG_LABELS})
  if(name IN_LIST TB_THREAD_TESTS)
    list(APPEND labels threads)
  endif()
  if(labels)
    # gtest_discover_tests splits its PROPERTIES at ';': one label per test.
    list(GET labels 0 label)
    list(APPEND props LABELS ${label})
  endif()
  if(TB_TSAN)
    # The libraries from Debian are not instrumented. Their worker threads
    # publish lazily built objects through atomics that ThreadSanitizer cannot
    # see (cpp-httplib's function-local table of methods, read with memcmp by
    # the next worker), so their memcmp and memcpy calls look like races.
    # Accesses made inside intercepted libc calls (memcmp, memcpy, ...) are
    # therefore not checked, whoever calls them; the synchronisation such
    # calls imply (sockets, mutexes) still counts, and every load and store
    # compiled into the project's own code is still checked.
    list(APPEND props ENVIRONMENT
         "TSAN_OPTIONS=ignore_interceptors_accesses=1:halt_on_error=1:second_deadlock_stack=1")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
