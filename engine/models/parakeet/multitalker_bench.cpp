// Multi-talker transcription at the size of the 0.6-billion-parameter parakeet (24 layers of
// width 1024, cache-aware chunks of 14 encoder frames with 70 frames of left context) with the
// 4-speaker streaming diarizer embedded (17 conformer layers of width 512, 18 transformer layers
// of width 192), on one minute of audio, with one thread and with every core. Two speakers talk
// over each other the whole time (the diarizer's head is fixed so), the dearest case: each of
// them is encoded over every chunk.
//
// Printed against peaks of the same run: the speaker passes' encoder throughput against the F32
// matrix-product peak, the whole run against a plain single-speaker run of the same file, and
// the peak memory against the weights.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/parakeet/model.h"
#include "engine/models/parakeet/names.h"
#include "engine/models/parakeet/parakeet_test_model.h"
#include "engine/models/sortformer/names.h"
#include "engine/models/sortformer/sortformer_test_model.h"
#include "engine/testing/bench_support.h"
#include "engine/testing/bench_support_sgemm.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::ParakeetSpec;
using velto::engine_testing::SortformerSpec;

constexpr int kAttLeft = 70, kAttRight = 13;

struct MultitalkerRealSize {
  velto::testing_support::TempDir dir;
  ParakeetSpec spec;
  transcribe_model_ptr model;
  double weights_mib = 0.0;
  MultitalkerRealSize() {
    spec.head = "rnnt";
    spec.n_layers = 24;
    spec.d_model = 1024;
    spec.n_heads = 8;
    spec.d_ff = 4096;
    spec.conv_kernel = 9;
    spec.channels = 256;
    spec.n_mels = 128;
    spec.pred_hidden = 640;
    spec.pred_layers = 2;
    spec.joint_hidden = 640;
    spec.large_type = GGML_TYPE_F16;
    spec.att_style = "chunked_limited";
    spec.att_left = kAttLeft;
    spec.att_right = kAttRight;
    spec.spk_kernel_layers = {0};
    spec.bg_kernel = true;
    for (int i = 0; i < 1024 - 6; ++i) spec.pieces.push_back("v" + std::to_string(i));
    SortformerSpec d;
    d.enc_layers = 17;
    d.enc_d_model = 512;
    d.enc_heads = 8;
    d.enc_d_ff = 2048;
    d.conv_kernel = 9;
    d.channels = 256;
    d.n_mels = 128;
    d.tf_layers = 18;
    d.tf_d_model = 192;
    d.tf_heads = 8;
    d.tf_d_ff = 768;
    d.large_type = GGML_TYPE_F16;
    const auto path = dir.path() / "parakeet-0.6b-multitalker.gguf";
    bool written = false;
    {
      GgufBuilder b;
      namespace pk = transcribe::parakeet::names;
      namespace sf = transcribe::sortformer::names;
      velto::engine_testing::fill_parakeet_with_diarizer(b, spec, d);
      // Speakers 1 and 2 always above 0.5, 3 and 4 never.
      const std::string prefix = pk::kDefaultDiarizerPrefix;
      b.add_tensor(prefix + sf::kSingleSpkHeadWeight, GGML_TYPE_F32, {d.tf_d_model, 4}, {});
      b.add_tensor(prefix + sf::kSingleSpkHeadBias, GGML_TYPE_F32, {4}, {5.0f, 5.0f, -50.0f, -50.0f});
      b.set_i32(pk::kEncConvContextLeft, static_cast<int32_t>(spec.conv_kernel) - 1);
      b.set_i32(pk::kEncConvContextRight, 0);
      b.set_i32(pk::kEncSamplingFramesFirst, 1);
      b.set_i32(pk::kEncPreEncodeCacheSize, 9);
      b.set_i32(pk::kEncDropExtraPreEncoded, 2);
      written = b.write(path);
    }
    if (written) weights_mib = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
    transcribe_model* loaded = nullptr;
    if (written) transcribe_model_load_file(path.c_str(), nullptr, &loaded);
    model.reset(loaded);
    std::filesystem::remove(path);  // loaded: the disk is better off without it
    velto::engine_testing::reset_peak_rss();
  }
};

MultitalkerRealSize& multitalker_model() {
  static MultitalkerRealSize m;
  return m;
}

// Multiply-adds x 2 of the encoder over one chunk of T frames against C frames of cache.
double chunk_encoder_flops(const ParakeetSpec& s, double T, double C) {
  const double d = s.d_model, f = s.d_ff;
  const double per_frame = 2.0 * (4.0 * d * d + 2.0 * 2.0 * d * f + 3.0 * d * d + s.conv_kernel * d);
  const double attention = 2.0 * 2.0 * T * (T + C) * d * 2.0;  // content and position scores, weighted sums
  return s.n_layers * (per_frame * T + attention);
}

double run_seconds(transcribe_session* session, const std::vector<float>& audio, int32_t diarize) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.diarize = diarize;
  const auto t0 = std::chrono::steady_clock::now();
  const transcribe_status st = transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &rp);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return st == TRANSCRIBE_OK ? s : -1.0;
}

void BM_ParakeetMultitalker(benchmark::State& state) {
  MultitalkerRealSize& m = multitalker_model();
  if (m.model == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  unsetenv("TRANSCRIBE_MULTITALKER_OFFLINE");  // the streaming form, as a user gets it
  // Each case's own peak: the earlier cases' plain runs and yardstick buffers are not its.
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
  double encode_ms = 0.0, decode_ms = 0.0, diarize_ms = 0.0;
  for (auto _ : state) {
    const double s = run_seconds(session, audio, TRANSCRIBE_SWITCH_ON);
    if (s < 0) {
      state.SkipWithError("multi-talker run failed");
      return;
    }
    total += s;
    transcribe_timings tm;
    transcribe_timings_init(&tm);
    transcribe_get_timings(session, &tm);
    encode_ms += tm.encode_ms;
    decode_ms += tm.decode_ms;
    const auto* ps = static_cast<const transcribe::parakeet::ParakeetSession*>(session);
    diarize_ms += static_cast<double>(ps->diarize_us) / 1e3;
  }
  const double per_run = total / static_cast<double>(state.iterations());
  // The multi-talker runs' peak, before the plain run below (a whole-recording encoder graph of
  // its own) and the sgemm, whose buffers are no part of it.
  const double peak_rss = velto::engine_testing::peak_rss_mib();
  const double plain = run_seconds(session, audio, TRANSCRIBE_SWITCH_OFF);
  // Two speakers, every chunk: 14 new frames against a cache of 70.
  const double chunks = std::ceil(seconds * 100.0 / 8.0 / (kAttRight + 1));
  const double flops = 2.0 * chunks * chunk_encoder_flops(m.spec, kAttRight + 1, kAttLeft);
  const double peak = velto::engine_testing::sgemm_peak_gflops(threads);
  // The encode time holds the diarizer's, whose streaming encoder runs over its caches every chunk.
  const double n = static_cast<double>(state.iterations());
  const double encode_s = encode_ms / 1e3 / n, diarize_s = diarize_ms / 1e3 / n;
  state.counters["rtf"] = per_run / seconds;
  state.counters["diarize_s"] = diarize_s;
  state.counters["speaker_encode_s"] = encode_s - diarize_s;
  state.counters["decode_s"] = decode_ms / 1e3 / n;
  state.counters["threads"] = threads;
  state.counters["over_plain_run"] = plain > 0 ? per_run / plain : 0.0;
  state.counters["encoder_of_matmul_peak"] = flops / (encode_s - diarize_s) / 1e9 / peak;
  state.counters["peak_rss_mib"] = peak_rss;
  state.counters["rss_over_weights_mib"] = peak_rss - m.weights_mib;
}

// Args: audio seconds, 1 = one thread / 0 = every core.
BENCHMARK(BM_ParakeetMultitalker)->Args({60, 1})->Args({60, 0})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
