// Load and run costs of the engine core, measured on the test family.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "engine/include/transcribe_cpp.h"
#include "engine/testing/test_family.h"

namespace {

using namespace velto::engine_testing;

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
    const transcribe_model_ptr owner(model);
  }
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
  const transcribe_model_ptr model(raw_model);
  transcribe_session* session = nullptr;
  transcribe_session_init(model.get(), nullptr, &session);
  const transcribe_session_ptr session_owner(session);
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

}  // namespace
