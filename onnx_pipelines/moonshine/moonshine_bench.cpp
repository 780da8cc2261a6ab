// Cost of one Moonshine decode step on the scripted test graphs, whose own work is a few tiny
// Concat nodes: what is measured is mostly the pipeline's step (inputs, 32 cache entries handed
// over, argmax), so it bounds the pipeline's own time per step from above.
#include <benchmark/benchmark.h>

#include "onnx_pipelines/moonshine/moonshine.h"

namespace {

void BM_MoonshineDecodeStep(benchmark::State& state) {
  namespace ms = orvane::onnx::moonshine::model;
  auto model = ms::load(std::string(VELTO_ONNX_TEST_MODELS) + "/moonshine/long");
  if (!model.ok()) {
    state.SkipWithError(model.error().to_string().c_str());
    return;
  }
  const std::vector<float> samples(16000, 0.01f);
  const auto steps = static_cast<size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ms::generate(*model, samples, steps));
  state.counters["steps_per_s"] =
      benchmark::Counter(static_cast<double>(steps) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MoonshineDecodeStep)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond);

}  // namespace
