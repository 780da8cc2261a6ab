// Cost of one Cohere transcription on the scripted test graphs: an encoder run and five decoder
// steps over the model's fixed 33.5 MB self caches. The caches go from each step's outputs to
// the next step's inputs without a copy, so what a step costs beyond the graph's own pass over
// the caches is the pipeline's share.
#include <benchmark/benchmark.h>

#include "onnx_pipelines/cohere/cohere.h"

namespace {

void BM_CohereGenerate(benchmark::State& state) {
  namespace ch = orvane::onnx::cohere;
  auto model = ch::load(std::string(VELTO_ONNX_TEST_MODELS) + "/cohere/scripted");
  if (!model.ok()) {
    state.SkipWithError(model.error().to_string().c_str());
    return;
  }
  const std::vector<float> samples(16000, 0.01f);
  for (auto _ : state) benchmark::DoNotOptimize(ch::generate(*model, samples, {}));
  state.counters["steps"] = 5;
}
BENCHMARK(BM_CohereGenerate)->Unit(benchmark::kMillisecond);

}  // namespace
