// Load and run costs of the engine core, measured on the test family.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "engine/core/weights.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/test_family.h"

namespace {

using namespace velto::engine_testing;

// Both sizes go into the file name, so runs with different sizes get files of their own: 80 and
// 1024 give velto-bench-80x1024.gguf. The caller removes the file.
std::filesystem::path bench_model(uint32_t n_in, uint32_t n_vocab) {
  auto path = std::filesystem::temp_directory_path() /
              ("velto-bench-" + std::to_string(n_in) + "x" + std::to_string(n_vocab) + ".gguf");
  TestModelSpec spec;
  spec.n_in = n_in;
  spec.n_vocab = n_vocab;
  write_test_model(path, spec);
  return path;
}

void BM_ModelLoad(benchmark::State& state) {
  register_test_family();
  transcribe_log_set(nullptr, nullptr);
  auto path = bench_model(static_cast<uint32_t>(state.range(0)), 1024);
  for (auto _ : state) {
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) state.SkipWithError("load failed");
    // The owner ends with each iteration, so the measured time covers freeing the model as well as
    // loading it.
    const transcribe_model_ptr owner(model);
  }
  // The rate counts one matrix of range by 1024 four-byte values, not the file's size: 327,680
  // bytes per iteration for an argument of 80.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 1024 * 4);
  std::filesystem::remove(path);
}
BENCHMARK(BM_ModelLoad)->Arg(80)->Arg(640);

void BM_Run(benchmark::State& state) {
  register_test_family();
  transcribe_log_set(nullptr, nullptr);
  auto path = bench_model(400, 1024);
  transcribe_model* raw_model = nullptr;
  transcribe_model_load_file(path.c_str(), nullptr, &raw_model);
  // Declared before the session's owner, so that on return the session is destroyed first and the
  // model it was made from after it.
  const transcribe_model_ptr model(raw_model);
  transcribe_session* session = nullptr;
  transcribe_session_init(model.get(), nullptr, &session);
  const transcribe_session_ptr session_owner(session);
  // One counted frame is 400 samples, so the arguments 10 and 1000 run 4,000 and 400,000 samples.
  std::vector<float> samples(static_cast<size_t>(state.range(0)) * 400, 0.1f);
  for (auto _ : state) {
    if (transcribe_run(session, samples.data(), static_cast<int32_t>(samples.size()), nullptr) != TRANSCRIBE_OK) {
      state.SkipWithError("run failed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));  // frames
  std::filesystem::remove(path);
}
BENCHMARK(BM_Run)->Arg(10)->Arg(1000);

// The finite-value scan every tensor passes at load, over one 256 MiB tensor of each kind of
// storage, beside the copy of the same bytes that loading makes anyway: what refusing NaN and
// infinite weights adds to a multi-gigabyte model's load.
constexpr size_t kScanBytes = size_t{256} << 20;

void BM_FiniteScan(benchmark::State& state) {
  const auto type = static_cast<ggml_type>(state.range(0));
  // Dividing before multiplying keeps n a whole number of blocks, which the row size and the
  // quantizer need. F32 has one value in 4 bytes, giving 67,108,864 values; Q8_0 packs 32 values
  // in 34 bytes, giving 7,895,160 blocks or 252,645,120 values.
  const size_t n = kScanBytes / ggml_type_size(type) * static_cast<size_t>(ggml_blck_size(type));
  // At most the first 1,048,576 values are random and the rest are a finite constant, which keeps
  // the setup short. The minimum makes sure the resize below can only extend the vector.
  std::vector<float> values = random_values(std::min<size_t>(n, size_t{1} << 20), 5);
  values.resize(n, 0.25f);
  std::vector<unsigned char> bytes(ggml_row_size(type, static_cast<int64_t>(n)));
  if (type == GGML_TYPE_F32) {
    std::memcpy(bytes.data(), values.data(), bytes.size());
  } else {
    ggml_quantize_chunk(type, values.data(), bytes.data(), 0, 1, static_cast<int64_t>(n), nullptr);
  }
  for (auto _ : state) {
    if (!transcribe::tensor_values_finite(type, bytes.data(), bytes.size())) state.SkipWithError("not finite");
  }
  // Uses the real buffer size, which can fall just short of kScanBytes when a block size does not
  // divide it: 16 bytes short for Q8_0.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  state.SetLabel(ggml_type_name(type));
}
BENCHMARK(BM_FiniteScan)
    ->Arg(GGML_TYPE_F32)
    ->Arg(GGML_TYPE_F16)
    ->Arg(GGML_TYPE_BF16)
    ->Arg(GGML_TYPE_Q8_0)
    ->Arg(GGML_TYPE_Q4_K);

void BM_LoadCopy(benchmark::State& state) {
  // Both buffers are filled before the timed loop, so the first touch of their memory is not
  // counted as copying.
  std::vector<unsigned char> from(kScanBytes, 1), to(kScanBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    // Nothing reads the copy, so without this the compiler could drop the memcpy and the loop
    // would time nothing.
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kScanBytes));
}
BENCHMARK(BM_LoadCopy);

}  // namespace
