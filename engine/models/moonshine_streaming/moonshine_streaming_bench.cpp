// Real-time factor, time per decoded token and peak memory of a random-weight moonshine
// streaming model at the size of moonshine base (8 + 8 layers of width 416) on 5 s and 20 s of
// audio, and a 60 s live stream fed in 100 ms pieces (time per feed, and the re-decodes at 10 s
// and at the end), with one thread and with every core. A decode step is set against one read
// of the decoder's weights and the peak memory against weights, caches and 256 MiB, both
// measured in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/moonshine_streaming/model.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_ext.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_test_model.h"
#include "engine/testing/bench_support.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::MoonshineStreamingSpec;
using transcribe::moonshine_streaming::MoonshineStreamingModel;
using transcribe::moonshine_streaming::MoonshineStreamingSession;

struct MsstBaseSizeModel {
  velto::testing_support::TempDir dir;
  transcribe_model_ptr model;
  size_t weight_bytes = 0;
  size_t decoder_bytes = 0;  // what one decode step reads: the decoder layers and the head
  double one_read_s = 0;     // one read of decoder_bytes, the best of a few
  MsstBaseSizeModel() {
    MoonshineStreamingSpec s;
    s.enc_layers = 8;
    s.dec_layers = 8;
    s.d_model = 416;
    s.enc_heads = 8;
    s.enc_head_dim = 52;
    s.enc_ffn = 1664;
    s.dec_heads = 8;
    s.dec_head_dim = 52;
    s.dec_ffn = 1664;
    s.adapter_proj = false;
    s.windows = {16, 4, 16, 4, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1};
    s.max_positions = 4096;  // 60 s of 20 ms frames fit
    s.large_type = GGML_TYPE_F16;
    for (int i = 0; i < 32768 - 15; ++i) s.pieces.push_back("v" + std::to_string(i));
    const auto path = dir.path() / "moonshine-streaming-base.gguf";
    bool written = false;
    {
      GgufBuilder b;
      velto::engine_testing::fill_moonshine_streaming_model(b, s);
      written = b.write(path);
    }
    transcribe_model* loaded = nullptr;
    if (written) transcribe_model_load_file(path.c_str(), nullptr, &loaded);
    model.reset(loaded);
    if (model != nullptr) {
      const auto* m = static_cast<const MoonshineStreamingModel*>(model.get());
      weight_bytes = ggml_backend_buffer_get_size(m->weights_buffer.get());
      decoder_bytes = ggml_nbytes(m->weights.lm_head) + ggml_nbytes(m->weights.dec_final_norm);
      for (const auto& l : m->weights.dec_layers) {
        for (const ggml_tensor* t : {l.norm_self, l.self_q, l.self_k, l.self_v, l.self_out, l.norm_cross, l.cross_q,
                                     l.cross_out, l.norm_ffn, l.fc1, l.fc1_bias, l.fc2, l.fc2_bias}) {
          decoder_bytes += ggml_nbytes(t);
        }
      }
      // Measured once for every case: the cases' ratios then differ only by their own times.
      one_read_s = velto::engine_testing::one_read_seconds(decoder_bytes);
    }
  }
};

MsstBaseSizeModel& msst_shared_model() {
  static MsstBaseSizeModel m;
  return m;
}

std::vector<float> msst_tone(int seconds) {
  std::vector<float> audio(static_cast<size_t>(seconds) * 16000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * static_cast<float>(std::sin(0.05 * i));
  return audio;
}

transcribe_session_ptr msst_session(int threads) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  transcribe_session_init(msst_shared_model().model.get(), &sp, &session);
  return transcribe_session_ptr(session);
}

int msst_threads(const benchmark::State& state, int arg) {
  return state.range(arg) == 0 ? velto::engine_testing::bench_all_threads() : 1;
}

void BM_MsstTranscribe(benchmark::State& state) {
  MsstBaseSizeModel& shared = msst_shared_model();
  if (shared.model == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  // Each case's own peak: the model writer's and the earlier cases' are not its.
  velto::engine_testing::reset_peak_rss();
  const int seconds = static_cast<int>(state.range(0));
  const int threads = msst_threads(state, 1);
  const std::vector<float> audio = msst_tone(seconds);
  const transcribe_session_ptr session = msst_session(threads);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  double total = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    transcribe_run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const auto* s = static_cast<const MoonshineStreamingSession*>(session.get());
  const int32_t steps = std::max(s->kv.n_past, 1);
  const double per_token = static_cast<double>(s->decode_us) / 1e6 / steps;
  const double cache_mib = s->kv.buffer != nullptr ? ggml_backend_buffer_get_size(s->kv.buffer.get()) / 1048576.0 : 0;
  const double budget_mib = shared.weight_bytes / 1048576.0 + cache_mib + 256.0;
  const double peak_mib = velto::engine_testing::peak_rss_mib();
  state.counters["rtf"] = total / state.iterations() / seconds;
  state.counters["threads"] = threads;
  state.counters["decode_steps"] = steps;
  state.counters["ms_per_token"] = per_token * 1e3;
  // At most 1.5 is the aim: a step should cost little more than reading the decoder once.
  state.counters["step_over_weight_read"] = per_token / shared.one_read_s;
  state.counters["weight_read_ms"] = shared.one_read_s * 1e3;
  state.counters["peak_rss_mib"] = peak_mib;
  // At most 1 is the aim: nothing beyond the weights, the caches and 256 MiB of work space.
  state.counters["peak_over_budget"] = peak_mib / budget_mib;
}

// 60 s fed in 100 ms pieces, re-decoded after every second of new audio (the default 240 ms
// re-decodes four times as often; each re-decode's cost is what grows with the stream).
void BM_MsstStream60s(benchmark::State& state) {
  MsstBaseSizeModel& shared = msst_shared_model();
  if (shared.model == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  velto::engine_testing::reset_peak_rss();
  const int threads = msst_threads(state, 0);
  const std::vector<float> audio = msst_tone(60);
  const transcribe_session_ptr session = msst_session(threads);
  const auto* s = static_cast<const MoonshineStreamingSession*>(session.get());
  constexpr int32_t kPiece = 1600;
  double feed_total = 0.0, decode_at_10s = 0.0, final_decode = 0.0;
  int feeds = 0;
  for (auto _ : state) {
    transcribe_moonshine_streaming_stream_ext ext;
    transcribe_moonshine_streaming_stream_ext_init(&ext);
    ext.min_decode_interval_ms = 1000;
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = &ext;
    transcribe_stream_begin(session.get(), nullptr, &sp);
    for (size_t at = 0; at < audio.size(); at += kPiece) {
      const int32_t decoded_before = s->stream.frames_decoded;
      const auto t0 = std::chrono::steady_clock::now();
      transcribe_stream_feed(session.get(), audio.data() + at, kPiece, nullptr);
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      feed_total += took;
      ++feeds;
      // The first re-decode that covers 10 s of audio (500 frames of 20 ms).
      if (decode_at_10s == 0.0 && s->stream.frames_decoded != decoded_before && s->stream.frames_decoded >= 500) {
        decode_at_10s = took;
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    transcribe_stream_finalize(session.get(), nullptr);
    final_decode = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["threads"] = threads;
  state.counters["ms_per_feed"] = feed_total / std::max(feeds, 1) * 1e3;
  state.counters["redecode_10s_ms"] = decode_at_10s * 1e3;
  state.counters["redecode_60s_ms"] = final_decode * 1e3;
  state.counters["redecode_60s_over_10s"] = decode_at_10s > 0 ? final_decode / decode_at_10s : 0.0;
  state.counters["peak_rss_mib"] = velto::engine_testing::peak_rss_mib();
}

// Args: audio seconds, 1 = one thread / 0 = every core.
BENCHMARK(BM_MsstTranscribe)->Args({5, 1})->Args({5, 0})->Args({20, 1})->Args({20, 0})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MsstStream60s)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
