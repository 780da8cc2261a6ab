# Third-party code: ggml (built from source, CPU back end only) and ONNX Runtime (prebuilt).

set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
set(GGML_CPU ON CACHE BOOL "" FORCE)
set(GGML_METAL OFF CACHE BOOL "" FORCE)
set(GGML_ACCELERATE OFF CACHE BOOL "" FORCE)
set(GGML_BLAS OFF CACHE BOOL "" FORCE)
set(GGML_OPENMP ON CACHE BOOL "" FORCE)
# The tiled F32/F16 matrix kernels: several times the plain dot-product loops on the encoder's
# matrix products, with the same F32 accumulation.
set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
set(GGML_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
# One executable for every x86-64 CPU with AVX2: ggml's own kernels are built for that level, and
# the engine's products choose their AVX-512 tiles at run time where the CPU has them.
# VELTO_NATIVE_GGML builds ggml for this machine's CPU alone (an executable that may not start
# on another).
option(VELTO_NATIVE_GGML "Build ggml's CPU kernels for this machine's CPU only" OFF)
if(VELTO_NATIVE_GGML OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(GGML_NATIVE ON CACHE BOOL "" FORCE)
else()
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
  foreach(feature GGML_SSE42 GGML_AVX GGML_AVX2 GGML_BMI2 GGML_FMA GGML_F16C)
    set(${feature} ON CACHE BOOL "" FORCE)
  endforeach()
  foreach(feature GGML_AVX512 GGML_AVX512_VBMI GGML_AVX512_VNNI GGML_AVX512_BF16 GGML_AVX_VNNI GGML_AMX_TILE
                  GGML_AMX_INT8 GGML_AMX_BF16)
    set(${feature} OFF CACHE BOOL "" FORCE)
  endforeach()
endif()
# GCC's OpenMP runtime is linked into each program rather than loaded as a shared library: it
# reads its spin count once, as it starts, and only a runtime inside the program starts after the
# engine's start-up code that sets it (see engine/core/thread_count.h). ggml's CPU back end and
# the prediction network's step take it through FindOpenMP's cached library.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=libgomp.a
                  OUTPUT_VARIABLE VELTO_STATIC_GOMP OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${VELTO_STATIC_GOMP}" AND EXISTS "${VELTO_STATIC_GOMP}")
    set(OpenMP_gomp_LIBRARY "${VELTO_STATIC_GOMP}" CACHE FILEPATH "GCC's OpenMP runtime, linked statically" FORCE)
  endif()
endif()
add_subdirectory("${VELTO_THIRD_PARTY}/ggml" "${CMAKE_BINARY_DIR}/third_party/ggml" EXCLUDE_FROM_ALL SYSTEM)

add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${VELTO_THIRD_PARTY}/onnxruntime/lib/libonnxruntime.so"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${VELTO_THIRD_PARTY}/onnxruntime/include")
set(VELTO_SILERO_VAD_MODEL "${VELTO_THIRD_PARTY}/resources/models/silero_vad_v4.onnx")

find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 QUIET)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
if(VELTO_BENCHMARKS)
  find_package(benchmark REQUIRED)
  # The benchmarks' fp32 matrix peak; the engine itself links no BLAS.
  pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
endif()
