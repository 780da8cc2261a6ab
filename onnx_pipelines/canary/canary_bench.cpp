// Cost of Canary decode steps on the scripted test graphs: "scripted" decodes 4 tokens and
// "long" 1015 after the same prompt and encoder run, so the difference over the extra steps
// bounds the pipeline's own time per step (memory hand-over and argmax included) from above.
#include <benchmark/benchmark.h>

#include "onnx_pipelines/canary/canary.h"

namespace {

void canary_bench(benchmark::State& state, const char* folder) {
  namespace cn = orvane::onnx::canary;
  auto model = cn::load(std::string(VELTO_ONNX_TEST_MODELS) + "/canary/" + folder);
  if (!model.ok()) {
    state.SkipWithError(model.error().to_string().c_str());
    return;
  }
  const std::vector<float> samples(16000, 0.01f);
  size_t tokens = 0;
  for (auto _ : state) {
    auto ids = cn::generate(*model, samples, {});
    tokens = ids.ok() ? ids->size() - 9 : 0;
    benchmark::DoNotOptimize(ids);
  }
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK_CAPTURE(canary_bench, short, "scripted")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(canary_bench, long, "long")->Unit(benchmark::kMillisecond);

}  // namespace
