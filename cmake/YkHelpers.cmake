# Build helpers shared by every module: warnings, sanitizers, tests, fuzzers, benchmarks.

set(YK_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

if(YK_SANITIZE)
  add_compile_options(${YK_SANITIZER_FLAGS})
  add_link_options(${YK_SANITIZER_FLAGS})
endif()

if(YK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "YK_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Our own code builds with warnings as errors; third-party code is never passed through this.
function(yk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter)
endfunction()

# yk_add_test(NAME SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest executable per module; each test case becomes its own CTest entry.
function(yk_add_test name)
  if(NOT YK_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  yk_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${T_LABELS}")
endfunction()

# yk_add_fuzzer(NAME SOURCES ... [LIBS ...] [SEEDS dir])
# Fuzzers land in <build>/fuzzers; a seed folder is copied beside each as <name>.seeds.
function(yk_add_fuzzer name)
  if(NOT YK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  yk_warnings(${name})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  if(F_SEEDS)
    file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/fuzzers/${name}.seeds)
    file(COPY ${F_SEEDS}/ DESTINATION ${CMAKE_BINARY_DIR}/fuzzers/${name}.seeds)
  endif()
endfunction()

# yk_add_bench(NAME SOURCES ... [LIBS ...]): a timed program under bench/, built but never run by the tests.
function(yk_add_bench name)
  if(NOT YK_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  yk_warnings(${name})
  target_link_libraries(${name} PRIVATE ${B_LIBS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

find_package(Threads REQUIRED)
