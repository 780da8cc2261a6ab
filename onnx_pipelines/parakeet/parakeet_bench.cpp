// Decoding cost per second of audio: the parakeet pipeline on its scripted test graphs (the
// pipeline's own work around tiny graphs) and greedy CTC over a realistic score matrix.
#include <benchmark/benchmark.h>

#include <random>

#include "onnx_pipelines/decode/ctc.h"
#include "onnx_pipelines/parakeet/parakeet.h"

namespace {

void BM_ParakeetTranscribe(benchmark::State& state) {
  // Loading stays outside the timed loop, so opening the sessions and reading the vocabulary do
  // not count towards the decoding cost.
  auto model = orvane::onnx::parakeet::load(std::string(VELTO_ONNX_TEST_MODELS) + "/parakeet/scripted");
  // Returning here keeps the loop below from dereferencing a result that holds no model.
  if (!model.ok()) {
    state.SkipWithError(model.error().to_string().c_str());
    return;
  }
  const auto seconds = static_cast<size_t>(state.range(0));
  const std::vector<float> samples(seconds * 16000, 0.01f);
  for (auto _ : state) benchmark::DoNotOptimize(orvane::onnx::parakeet::transcribe(*model, samples));
  // kIsRate divides the total by the measured time: 100 iterations over 3 s of audio in 2 s give
  // 300 / 2 = 150.
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(seconds) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParakeetTranscribe)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_CtcGreedy(benchmark::State& state) {
  constexpr size_t kFramesPerSecond = 25, kVocab = 5000;
  const auto seconds = static_cast<size_t>(state.range(0));
  // At 60 s this is 1500 frames, so the matrix holds 1500 * 5000 = 7.5 million floats, about 30
  // MB.
  const size_t frames = seconds * kFramesPerSecond;
  std::vector<float> scores(frames * kVocab);
  // The fixed seed gives each run the same scores, which keeps timings comparable.
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-5.0f, 5.0f);
  for (auto& s : scores) s = d(rng);
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvane::decode::ctc::greedy_decode(scores.data(), 1, frames, kVocab,
                                                                {static_cast<int64_t>(frames)}, 0));
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(seconds) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CtcGreedy)->Arg(10)->Arg(60);

}  // namespace
