# Helpers shared by every module.

set(VELTO_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The lock annotations (utils/mutex.h) are checked wherever clang compiles the code.
  list(APPEND VELTO_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()
if(VELTO_SANITIZE)
  # No vptr check: JavaScriptCore calls the standard library's shared-pointer code that the
  # dynamic linker resolves to our instrumented copy, whose type check cannot know its objects.
  set(VELTO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
  # GCC reports false "maybe uninitialized" warnings in instrumented standard headers.
  list(APPEND VELTO_WARNINGS -Wno-maybe-uninitialized)
endif()
if(VELTO_FUZZ)
  # The project's own code gets coverage instrumentation for the fuzzers.
  set(VELTO_SANITIZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
endif()

# Warnings and sanitizer flags for one of the project's own targets.
function(velto_defaults target)
  target_compile_options(${target} PRIVATE ${VELTO_WARNINGS} ${VELTO_SANITIZER_FLAGS})
  target_link_options(${target} PRIVATE ${VELTO_SANITIZER_FLAGS})
endfunction()

# velto_library(NAME SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A static library of the project's own code; its folder's parent root (src, engine, ...) is on
# the include path, so headers are included as "lib/cli.h", "engine/...".
function(velto_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  velto_defaults(${name})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# velto_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest executable beside the code it tests; each test case becomes one CTest test.
function(velto_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  velto_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velto_test_support velto_third_party_leaks GTest::gtest GTest::gmock
    GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # ggml's OpenMP threads spin between graphs by default; with every core busy running tests in
  # parallel, that spinning starves the threads doing the work and a one-second engine test takes
  # minutes. Waiting threads sleep instead; the numbers do not change.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "OMP_WAIT_POLICY=PASSIVE" LABELS "${ARG_LABELS}")
endfunction()

# velto_benchmark(NAME SOURCES ... [LIBS ...] [OWN_MAIN]): a Google Benchmark executable, never run
# by CTest. OWN_MAIN: the sources hold their own main (a benchmark that prints its own table).
function(velto_benchmark name)
  if(NOT VELTO_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  velto_defaults(${name})
  if(ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endfunction()

# Makes a module's library part of the application executable.
function(velto_link_into_app target)
  target_link_libraries(velto_app PUBLIC ${target})
endfunction()

# velto_fuzz(NAME SOURCES ... LIBS ... [CORPUS dir]): a libFuzzer target, built only in the clang
# fuzzing build (VELTO_FUZZ=ON, see scripts/fuzz.sh); CORPUS holds seed inputs.
function(velto_fuzz name)
  if(NOT VELTO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  set_property(GLOBAL APPEND PROPERTY VELTO_FUZZ_TARGETS "${name}|${ARG_CORPUS}")
endfunction()
