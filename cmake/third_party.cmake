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
set(GGML_NATIVE ON CACHE BOOL "" FORCE)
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
