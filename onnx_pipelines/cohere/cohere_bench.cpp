// Cost of one Cohere transcription on the scripted test graphs: an encoder run and five decoder
// steps over the model's fixed 33.5 MB self caches. The steps write their caches in place into
// two buffer pairs the model keeps, so a step's own time outside the runtime is its host work
// alone. The graph itself adds one to both caches at every step; `runtime_per_host_pass` sets
// the runtime's time per step against the same pass done here in plain C++ in this run (the
// best of a few), so a copy of the caches inside the run would show as a ratio well above it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "onnx_pipelines/cohere/cohere.h"
#include "onnx_pipelines/session/step_cost.h"

namespace {

namespace ch = orvane::onnx::cohere;

size_t cohere_bench_cache_values() {
  size_t n = 1;
  for (int64_t d : ch::kSelfCacheShape) n *= static_cast<size_t>(d);
  return n;
}

// Milliseconds of the scripted graph's own work done on the host: out = in + 1 over both caches.
double cohere_bench_host_pass_ms() {
  const size_t n = cohere_bench_cache_values();
  const std::vector<float> keys(n, 0.5f), values(n, 0.25f);
  std::vector<float> keys_out(n), values_out(n);
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::transform(keys.begin(), keys.end(), keys_out.begin(), [](float x) { return x + 1.0f; });
    std::transform(values.begin(), values.end(), values_out.begin(), [](float x) { return x + 1.0f; });
    benchmark::DoNotOptimize(keys_out.data());
    benchmark::DoNotOptimize(values_out.data());
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void BM_CohereGenerate(benchmark::State& state) {
  auto model = ch::load(std::string(VELTO_ONNX_TEST_MODELS) + "/cohere/scripted");
  if (!model.ok()) {
    state.SkipWithError(model.error().to_string().c_str());
    return;
  }
  const std::vector<float> samples(16000, 0.01f);
  const double host_pass_ms = cohere_bench_host_pass_ms();
  double steps = 0;
  const orvane::onnx::session::StepCost cost;
  for (auto _ : state) {
    auto ids = ch::generate(*model, samples, {});
    steps += ids.ok() ? static_cast<double>(ids->size() + 1) : 0.0;  // the last step gives the end id
    benchmark::DoNotOptimize(ids);
  }
  state.counters["steps"] = steps / static_cast<double>(state.iterations());
  state.counters["own_ms_per_step"] = cost.own_ms_per_step(steps);
  state.counters["runtime_ms_per_step"] = cost.runtime_ms_per_step(steps);
  state.counters["host_pass_ms"] = host_pass_ms;
  state.counters["runtime_per_host_pass"] = cost.runtime_ms_per_step(steps) / host_pass_ms;
}
BENCHMARK(BM_CohereGenerate)->Unit(benchmark::kMillisecond);

}  // namespace
