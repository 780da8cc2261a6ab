# Helpers shared by every module.

# Options records are filled with designated initializers that leave the rest at their defaults,
# which -Wextra's missing-field-initializers would report at every use.
set(VELTO_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The lock annotations (utils/mutex.h) are checked wherever clang compiles the code.
  list(APPEND VELTO_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()
if(VELTO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a batch file every test's fixture sits in an included file's anonymous namespace, which GCC
  # reports for each test although the batch is one translation unit, as the file alone was.
  list(APPEND VELTO_WARNINGS $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
if(VELTO_SANITIZE)
  # No vptr check: JavaScriptCore calls the standard library's shared-pointer code that the
  # dynamic linker resolves to our instrumented copy, whose type check cannot know its objects.
  # -O1: GCC spends most of an instrumented build optimising UBSan's checks at -O2 (a file takes
  # three and a half times its plain compile, at -O1 about twice) for little speed at run time,
  # since the heavy numbers are ggml's, which stays uninstrumented at the build type's level.
  # scripts/run-tests.sh builds it with clang, which needs about a quarter less CPU time for it.
  set(VELTO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined -O1)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC reports false "maybe uninitialized" warnings in instrumented standard headers.
    list(APPEND VELTO_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()
if(VELTO_FUZZ)
  # The project's own code gets coverage instrumentation for the fuzzers.
  set(VELTO_SANITIZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
endif()

# Warnings and sanitizer flags for one of the project's own targets. Every target is compiled with
# -pthread (as the desktop libraries' own flags ask), so that all of them can share one set of
# precompiled headers.
function(velto_defaults target)
  target_compile_options(${target} PRIVATE -pthread ${VELTO_WARNINGS} ${VELTO_SANITIZER_FLAGS})
  target_link_options(${target} PRIVATE ${VELTO_SANITIZER_FLAGS})
endfunction()

# Precompiled headers. Most of the project's files include the JSON library and fmt, and every test
# GoogleTest; parsing them again in each file was a fifth of the build. Each set is compiled once
# and reused by every library (position-independent, as GCC only reuses a header precompiled with
# the same -fPIC setting) or every test. A file compiles the same with or without them: the
# headers are only parsed ahead, never relied on (every file still includes what it uses).
set(VELTO_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <thread> <unordered_map> <variant> <vector>
  "${CMAKE_SOURCE_DIR}/cmake/pch_fmt.h" <nlohmann/json.hpp>)

# Links the libraries whose headers a target's precompiled set holds, so their definitions
# (FMT_SHARED, GTEST_HAS_PTHREAD) are the same as when the set was compiled.
function(velto_pch_libraries target)
  target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json ${ARGN})
endfunction()

# The sets are C++; C sources (the engine's C interface checks) are compiled without them.
function(velto_pch_skip_c)
  foreach(source IN LISTS ARGN)
    if(source MATCHES "\\.c$")
      set_source_files_properties("${source}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

if(VELTO_PCH)
  add_library(velto_pch_library OBJECT "${CMAKE_SOURCE_DIR}/cmake/empty.cpp")
  velto_defaults(velto_pch_library)
  velto_pch_libraries(velto_pch_library)
  set_target_properties(velto_pch_library PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_precompile_headers(velto_pch_library PRIVATE ${VELTO_PCH_HEADERS})

  add_library(velto_pch_test OBJECT "${CMAKE_SOURCE_DIR}/cmake/empty.cpp")
  velto_defaults(velto_pch_test)
  velto_pch_libraries(velto_pch_test GTest::gtest)
  target_precompile_headers(velto_pch_test PRIVATE ${VELTO_PCH_HEADERS} <gtest/gtest.h>)
endif()

# Unity build: a target's C++ files are compiled in batches of up to VELTO_UNITY_BATCH, each batch
# one generated file that includes them. The headers they share are then parsed, and the templates
# they share instantiated and compiled, once per batch instead of once per file: this halves the
# build. File-local names (anonymous namespaces, static functions, constants) must therefore be
# unique within a target; a file that cannot be batched is left out with
#   set_source_files_properties(file.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# before the target is declared. The batch files include their sources by paths relative to the
# batch file, so clones in different folders share ccache's entries.
#
# velto_unity_sources(<out-var> <target> <sources>...): the sources to compile instead of <sources>.
# C files, files generated into the build folder and files marked as above stay as they are.
function(velto_unity_sources out target)
  set(kept)
  set(batched)
  foreach(source IN LISTS ARGN)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_source_file_property(skip "${source}" SKIP_UNITY_BUILD_INCLUSION)
    string(FIND "${path}" "${CMAKE_BINARY_DIR}/" in_build)
    if(path MATCHES "\\.cpp$" AND NOT skip AND NOT in_build EQUAL 0)
      list(APPEND batched "${path}")
    else()
      list(APPEND kept "${source}")
    endif()
  endforeach()
  list(LENGTH batched count)
  if(NOT VELTO_UNITY OR count LESS 2)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  # Batches of even size, in the order the files are listed.
  math(EXPR batches "(${count} + ${VELTO_UNITY_BATCH} - 1) / ${VELTO_UNITY_BATCH}")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}.unity")
  set(first 0)
  foreach(batch RANGE 1 ${batches})
    math(EXPR last "${count} * ${batch} / ${batches}")
    set(content "// Generated by velto_unity_sources: compiles these files as one.\n")
    while(first LESS last)
      list(GET batched ${first} path)
      file(RELATIVE_PATH relative "${dir}" "${path}")
      string(APPEND content "#include \"${relative}\"\n")
      math(EXPR first "${first} + 1")
    endwhile()
    file(CONFIGURE OUTPUT "${dir}/unity_${batch}.cpp" CONTENT "${content}" @ONLY)
    list(APPEND kept "${dir}/unity_${batch}.cpp")
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# velto_library(NAME SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A static library of the project's own code; its folder's parent root (src, engine, ...) is on
# the include path, so headers are included as "lib/cli.h", "engine/...".
function(velto_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  velto_unity_sources(sources ${name} ${ARG_SOURCES})
  add_library(${name} STATIC ${sources})
  velto_defaults(${name})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(VELTO_PCH)
    velto_pch_libraries(${name})
    target_precompile_headers(${name} REUSE_FROM velto_pch_library)
    velto_pch_skip_c(${ARG_SOURCES})
  endif()
endfunction()

# velto_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest executable beside the code it tests; each test case becomes one CTest test.
function(velto_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  velto_unity_sources(sources ${name} ${ARG_SOURCES})
  add_executable(${name} ${sources})
  velto_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velto_test_support velto_third_party_leaks GTest::gtest GTest::gmock
    GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  if(VELTO_PCH)
    velto_pch_libraries(${name} GTest::gtest)
    target_precompile_headers(${name} REUSE_FROM velto_pch_test)
    velto_pch_skip_c(${ARG_SOURCES})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # The speech engine's own tests carry the label "engine": make test runs them a second time on
  # the AVX2 paths (TRANSCRIBE_NO_AVX512).
  file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(folder MATCHES "^engine(/|$)")
    list(APPEND ARG_LABELS engine)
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

# velto_uses_onnx_test_models(TARGET ...): the targets read the tiny ONNX graphs that
# onnx_pipelines/testdata generates: they are built first, and their folder is VELTO_ONNX_TEST_MODELS.
# A target this configuration does not build (a benchmark with VELTO_BENCHMARKS off) is passed over.
function(velto_uses_onnx_test_models)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      add_dependencies(${target} velto_onnx_test_models)
      target_compile_definitions(${target} PRIVATE VELTO_ONNX_TEST_MODELS="${CMAKE_BINARY_DIR}/onnx_test_models")
    endif()
  endforeach()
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
