// Log-mel features of 30 s of audio, single- and multi-threaded.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/frontends/mel_frontend.h"

namespace {

std::vector<float> thirty_seconds() {
  // 30 s at 16 kHz is 480000 samples.
  std::vector<float> out(480000);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  return out;
}

void run(benchmark::State& state, const transcribe::MelFrontendConfig& config) {
  // Built before the timed loop, so the cost of the window, filterbank and FFT tables stays out of
  // the measurement.
  const transcribe::MelFrontend fe(config);
  const std::vector<float> audio = thirty_seconds();
  std::vector<float> out;
  int32_t mels = 0, frames = 0;
  const auto threads = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    if (fe.compute(audio.data(), audio.size(), out, mels, frames, threads, 0) != TRANSCRIBE_OK)
      state.SkipWithError("compute failed");
    benchmark::DoNotOptimize(out.data());
  }
  // At a hop of 160 the 512 case reports 480000 / 160 + 1 = 3001 frames; the 400 case reports
  // 3000, because per_utterance with n_keep 0 drops the last one.
  state.counters["frames"] = frames;
}

// n_fft 512: the double-precision power-of-two path.
void BM_LogMelFft512(benchmark::State& state) {
  transcribe::MelFrontendConfig c;
  c.pad_mode = "constant";
  run(state, c);
}

// n_fft 400: the float path with the recursive FFT.
void BM_LogMelFft400(benchmark::State& state) {
  transcribe::MelFrontendConfig c;
  c.num_mels = 80;
  c.n_fft = 400;
  c.normalize = "per_utterance";
  c.pre_emphasis = 0.0f;
  c.window = "hann_periodic";
  run(state, c);
}

}  // namespace

// Each Arg reaches run() as range(0), the worker count. Wall time is measured because compute()
// works in threads of its own, whose CPU time the benchmark thread's clock would miss.
BENCHMARK(BM_LogMelFft512)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogMelFft400)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
