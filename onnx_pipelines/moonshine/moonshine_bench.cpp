// Cost of one Moonshine decode step on the scripted test graphs, whose own work is a few tiny
// Concat nodes: what is measured is mostly the pipeline's step (inputs, 32 cache entries handed
// over, argmax), so it bounds the pipeline's own time per step from above.
#include <benchmark/benchmark.h>

#include "onnx_pipelines/moonshine/moonshine.h"
#include "onnx_pipelines/session/step_cost.h"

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
  double taken = 0;
  const orvane::onnx::session::StepCost cost;
  for (auto _ : state) {
    auto ids = ms::generate(*model, samples, steps);
    taken += ids.ok() ? static_cast<double>(ids->size()) : 0.0;  // the start id is given, the end id taken
    benchmark::DoNotOptimize(ids);
  }
  state.counters["own_ms_per_step"] = cost.own_ms_per_step(taken);
  state.counters["runtime_ms_per_step"] = cost.runtime_ms_per_step(taken);
  state.counters["steps_per_s"] =
      benchmark::Counter(static_cast<double>(steps) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MoonshineDecodeStep)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond);

}  // namespace
