// Real-time factor, cost per chunk and peak memory of a random-weight sortformer network at the
// size of the 4-speaker streaming model (17 conformer layers of width 512, 18 transformer layers
// of width 192), on 1 and 10 minutes of audio, with one thread and with every core. The encoder's
// throughput is printed against the F32 matrix-product peak measured in the same run, and the
// peak memory against the weights.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/sortformer/model.h"
#include "engine/models/sortformer/sortformer_test_model.h"
#include "engine/testing/bench_support.h"
#include "engine/testing/bench_support_sgemm.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::SortformerSpec;

struct SortformerRealSize {
  velto::testing_support::TempDir dir;
  SortformerSpec spec;
  transcribe_model_ptr model;
  double weights_mib = 0.0;
  SortformerRealSize() {
    spec.enc_layers = 17;
    spec.enc_d_model = 512;
    spec.enc_heads = 8;
    spec.enc_d_ff = 2048;
    spec.conv_kernel = 9;
    spec.channels = 256;
    spec.n_mels = 128;
    spec.tf_layers = 18;
    spec.tf_d_model = 192;
    spec.tf_heads = 8;
    spec.tf_d_ff = 768;
    const auto path = dir.path() / "sortformer-4spk.gguf";
    bool written = false;
    {
      GgufBuilder b;
      velto::engine_testing::fill_sortformer_model(b, spec);
      written = b.write(path);
    }
    if (written) weights_mib = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
    transcribe_model* loaded = nullptr;
    if (written) transcribe_model_load_file(path.c_str(), nullptr, &loaded);
    model.reset(loaded);
    velto::engine_testing::reset_peak_rss();
  }
};

SortformerRealSize& sortformer_model() {
  static SortformerRealSize m;
  return m;
}

// Multiply-adds x 2 of the conformer layers over one chunk's network input of E frames.
double encoder_flops(const SortformerSpec& s, double E) {
  const double d = s.enc_d_model, f = s.enc_d_ff;
  const double per_frame = 2.0 * (5.0 * d * d + 2.0 * 2.0 * d * f + 2.0 * d * d + s.conv_kernel * d);
  const double attention = 2.0 * 2.0 * E * E * d * 2.0;  // scores and weighted sums, content and position
  return s.enc_layers * (per_frame * E + attention);
}

void BM_SortformerDiarise(benchmark::State& state) {
  SortformerRealSize& m = sortformer_model();
  if (m.model == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  // Each case's own peak: the model writer's and the earlier cases' yardstick buffers are not its.
  velto::engine_testing::reset_peak_rss();
  const int seconds = static_cast<int>(state.range(0));
  const int threads = state.range(1) == 0 ? velto::engine_testing::bench_all_threads() : 1;
  std::vector<float> audio(static_cast<size_t>(seconds) * 16000);
  for (size_t i = 0; i < audio.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    audio[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (180.0 + 40.0 * std::sin(t)) * t));
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  transcribe_session_init(m.model.get(), &sp, &session);
  const transcribe_session_ptr owner(session);
  double total = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double per_run = total / static_cast<double>(state.iterations());
  const double frames = std::ceil(seconds * 100.0 / 8.0);
  const double chunks = std::ceil(frames / 188.0);
  // The last run's chunks: the work of each from its own network input, and the cost of the
  // chunks that run over a full cache and FIFO, early against late in the recording.
  const auto& stream = static_cast<const transcribe::sortformer::SortformerSession*>(session)->stream;
  double flop = 0, chunk_s = 0;
  int32_t full = 0;
  for (size_t i = 0; i < stream.chunk_inputs.size(); ++i) {
    flop += encoder_flops(m.spec, stream.chunk_inputs[i]);
    chunk_s += static_cast<double>(stream.chunk_us[i]) / 1e6;
    full = std::max(full, stream.chunk_inputs[i]);
  }
  std::vector<double> steady;
  for (size_t i = 0; i < stream.chunk_inputs.size(); ++i) {
    if (stream.chunk_inputs[i] == full) steady.push_back(static_cast<double>(stream.chunk_us[i]) / 1e3);
  }
  auto mean_of = [&](size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += steady[i];
    return to > from ? sum / static_cast<double>(to - from) : 0.0;
  };
  const size_t third = std::max<size_t>(steady.size() / 3, 1);
  // Read before the sgemm below, whose matrices are no part of the run's memory.
  const double peak_rss = velto::engine_testing::peak_rss_mib();
  const double peak = velto::engine_testing::sgemm_peak_gflops(threads);
  state.counters["rtf"] = per_run / seconds;
  state.counters["ms_per_chunk"] = 1000.0 * per_run / chunks;
  state.counters["full_chunks"] = static_cast<double>(steady.size());
  state.counters["ms_per_full_chunk"] = mean_of(0, steady.size());
  state.counters["late_over_early_chunk"] =
      steady.empty() ? 0.0 : mean_of(steady.size() - third, steady.size()) / mean_of(0, third);
  state.counters["threads"] = threads;
  state.counters["encoder_of_matmul_peak"] = chunk_s > 0 ? flop / chunk_s / 1e9 / peak : 0.0;
  state.counters["peak_rss_mib"] = peak_rss;
  state.counters["rss_over_weights_mib"] = peak_rss - m.weights_mib;
}

// Args: audio seconds, 1 = one thread / 0 = every core.
BENCHMARK(BM_SortformerDiarise)
    ->Args({60, 1})
    ->Args({60, 0})
    ->Args({600, 1})
    ->Args({600, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
