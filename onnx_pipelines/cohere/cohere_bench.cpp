// Cost of one Cohere transcription on the scripted test graphs: an encoder run and five decoder
// steps over the model's fixed 33.5 MB self caches. The caches go from each step's outputs to
// the next step's inputs without a copy, so what a step costs beyond the graph's own pass over
// the caches is the pipeline's share.
#include <benchmark/benchmark.h>

#include "onnx_pipelines/cohere/cohere.h"
#include "onnx_pipelines/session/step_cost.h"

namespace {

void BM_CohereGenerate(benchmark::State& state) {
  namespace ch = orvane::onnx::cohere;
  auto model = ch::load(std::string(VELTO_ONNX_TEST_MODELS) + "/cohere/scripted");
  if (!model.ok()) {
    state.SkipWithError(model.error().to_string().c_str());
    return;
  }
  const std::vector<float> samples(16000, 0.01f);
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
}
BENCHMARK(BM_CohereGenerate)->Unit(benchmark::kMillisecond);

}  // namespace
