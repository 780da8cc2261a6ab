// Cost of streaming Moonshine decode steps on the scripted test graphs, whose own work is a few
// tiny nodes: one recording of 1280 samples decodes 1 token, one of 2 s decodes 13 over the same
// frontend work per chunk, so the difference bounds the pipeline's own time per step (cache
// hand-over and argmax included) from above.
#include <benchmark/benchmark.h>

#include "onnx_pipelines/moonshine_streaming/moonshine_streaming.h"

namespace {

void BM_MoonshineStreamingGenerate(benchmark::State& state) {
  namespace mss = orvane::onnx::moonshine::streaming;
  auto model = mss::load(std::string(VELTO_ONNX_TEST_MODELS) + "/moonshine_streaming/scripted");
  if (!model.ok()) {
    state.SkipWithError(model.error().to_string().c_str());
    return;
  }
  const std::vector<float> samples(static_cast<size_t>(state.range(0)), 0.01f);
  size_t tokens = 0;
  for (auto _ : state) {
    auto ids = mss::generate(*model, samples);
    tokens = ids.ok() ? ids->size() : 0;
    benchmark::DoNotOptimize(ids);
  }
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_MoonshineStreamingGenerate)->Arg(1280)->Arg(32000)->Unit(benchmark::kMillisecond);

}  // namespace
