// Feature extraction cost per second of audio, for both front ends.
#include <benchmark/benchmark.h>

#include <cmath>

#include "onnx_pipelines/features/lfr.h"
#include "onnx_pipelines/features/mel.h"

namespace {

using orvane::features::mel::MelConfig;

// A step of 0.17 radians per sample is a tone of about 433 Hz at 16 kHz.
std::vector<float> tone(size_t seconds) {
  std::vector<float> x(seconds * 16000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * std::sin(0.17f * static_cast<float>(i));
  return x;
}

// Times feature extraction and stacking together; the input is built outside the timed loop. One
// second gives 1 + 15600 / 160 = 98 frames, stacked into (98 - 7) / 6 + 1 = 16 rows of 560 values.
void BM_KaldiFbankWithLfr(benchmark::State& state) {
  const auto x = tone(static_cast<size_t>(state.range(0)));
  MelConfig c;
  c.samples_normalized = false;
  for (auto _ : state) {
    auto m = orvane::features::mel::compute(x, c);
    benchmark::DoNotOptimize(orvane::features::lfr::apply_lfr(m, 7, 6));
  }
  // kIsRate divides the total seconds of audio by the measured time, so a higher value is faster.
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KaldiFbankWithLfr)->Arg(1)->Arg(30);

// One second gives 15680 / 160 + 1 = 99 frames here, with no stacking afterwards.
void BM_PlainMel(benchmark::State& state) {
  const auto x = tone(static_cast<size_t>(state.range(0)));
  MelConfig c;
  c.kaldi = false;
  c.n_mels = 64;
  c.n_fft = 320;
  c.f_min = 0.0f;
  c.f_max = 8000.0f;
  c.window = orvane::features::mel::WindowKind::Hann;
  for (auto _ : state) benchmark::DoNotOptimize(orvane::features::mel::compute(x, c));
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainMel)->Arg(1)->Arg(30);

}  // namespace
