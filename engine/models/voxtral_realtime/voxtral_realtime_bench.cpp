// Voxtral-realtime at the catalogue model's size (about 4 billion parameters: a causal encoder of
// 32 layers of width 1280, 32 heads of 64, feed-forward 5120; a decoder of 26 layers of width
// 3072, 32 / 8 heads of 128, feed-forward 9216, 131,072 tokens) with random weights in Q5_K (the
// rows too narrow for its blocks in F16), on one thread and on every core:
//  - a decode step against one read of the decoder's weights (at most 1.5), and a verify cycle of
//    eight drafts against two steps (under 1);
//  - offline runs of 10 s, 60 s and 10 min: the real-time factor, the encoder and the prefill
//    against the fp32 matrix peak measured in the same run, and the peak memory against the
//    weights, the KV cache and 512 MiB; the decoder repeats the pad token, so every verify cycle
//    accepts its eight drafts and the runs time the front end, the encoder and one cycle per nine
//    positions;
//  - a 10-minute stream fed a second at a time: the resident memory after the first minute and at
//    the end (its decoder ends at once, so the stream times the front end and the encoder, and
//    what it keeps of audio and audio tokens).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/voxtral_realtime/model.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_ext.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_test_model.h"
#include "engine/testing/bench_support.h"
#include "engine/testing/bench_support_sgemm.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::VoxtralRealtimeSpec;
namespace vr = transcribe::voxtral_realtime;

struct VbModel {
  transcribe_model_ptr model;
  size_t weight_bytes = 0;
  size_t decoder_bytes = 0;  // what one decode step reads: every decoder layer, the norm and the tied head
};

VoxtralRealtimeSpec vb_spec(const char* ending) {
  VoxtralRealtimeSpec s;
  s.enc_layers = 32;
  s.d_model = 1280;
  s.enc_heads = 32;
  s.enc_head_dim = 64;
  s.enc_ffn = 5120;
  s.num_mels = 128;
  s.enc_window = 750;
  s.dec_layers = 26;
  s.hidden = 3072;
  s.intermediate = 9216;
  s.dec_heads = 32;
  s.dec_kv_heads = 8;
  s.head_dim = 128;
  s.dec_window = 8192;
  s.max_positions = 131072;
  s.ada_hidden = 32;
  s.ending = ending;
  s.matrix_type = GGML_TYPE_Q5_K;
  s.conv_type = GGML_TYPE_F16;
  s.extra_pieces = 131072 - static_cast<uint32_t>(velto::engine_testing::voxtral_realtime_test_pieces().size());
  return s;
}

// One model in memory at a time: "pad" (decodes to the end) or "silent" (ends at once).
VbModel& vb_model(const std::string& ending) {
  static std::map<std::string, std::unique_ptr<VbModel>> models;
  if (auto it = models.find(ending); it != models.end()) return *it->second;
  models.clear();
  auto& q = models[ending];
  q = std::make_unique<VbModel>();
  q->model = velto::engine_testing::write_bench_model(
      [&](GgufBuilder& b) { velto::engine_testing::fill_voxtral_realtime_model(b, vb_spec(ending.c_str())); },
      ("voxtral-realtime-bench-" + ending + ".gguf").c_str());
  if (q->model != nullptr) {
    const auto* m = static_cast<const vr::Model*>(q->model.get());
    q->weight_bytes = ggml_backend_buffer_get_size(m->weights_buffer.get()) +
                      (m->packed.buffer != nullptr ? ggml_backend_buffer_get_size(m->packed.buffer.get()) : 0);
    q->decoder_bytes = ggml_nbytes(m->weights.dec.token_embd) + ggml_nbytes(m->weights.dec.output_norm);
    for (const auto& l : m->weights.dec.layers) {
      for (const ggml_tensor* t : {l.attn_norm, l.ffn_norm, l.wq, l.wk, l.wv, l.wo, l.ffn_gate_up, l.ffn_down}) {
        q->decoder_bytes += ggml_nbytes(t);
      }
    }
  }
  return *q;
}

std::vector<float> vb_audio(int64_t samples) {
  std::vector<float> a(static_cast<size_t>(samples));
  for (size_t i = 0; i < a.size(); ++i) a[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  return a;
}

transcribe_session_ptr vb_session(const transcribe_model* model, int threads) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  if (transcribe_session_init(model, &sp, &s) != TRANSCRIBE_OK) return nullptr;
  return transcribe_session_ptr(s);
}

int vb_threads(const benchmark::State& state, int arg) {
  return state.range(arg) != 0 ? 1 : velto::engine_testing::bench_all_threads();
}

// Matrix work of the encoder for t_enc frames (projections, feed-forward, windowed attention).
double vb_encoder_gflop(const vr::Hparams& hp, double t_enc) {
  const double D = hp.enc_d_model, F = hp.enc_ffn_dim, W = hp.enc_n_heads * static_cast<double>(hp.enc_head_dim);
  const double keys = std::min<double>(t_enc, hp.enc_sliding_window);
  const double per_frame = hp.enc_n_layers * (4 * D * W + 3 * D * F + 2 * keys * W);
  return 2.0 * t_enc * per_frame / 1e9;
}

double vb_prefill_gflop(const vr::Hparams& hp, double t) {
  const double H = hp.dec_hidden_size, hd = hp.dec_head_dim, I = hp.dec_intermediate_size;
  const double q = hd * hp.dec_n_heads, kv = hd * hp.dec_n_kv_heads;
  return 2.0 * (t * hp.dec_n_layers * (H * q + 2 * H * kv + q * H + 3 * H * I) + hp.dec_n_layers * t * t * q) / 1e9;
}

// Arg 0: 1 for one thread (0: every core). Greedy steps and eight-draft verify cycles of a 4 s clip.
void BM_VoxtralRealtimeDecode(benchmark::State& state) {
  const int threads = vb_threads(state, 0);
  VbModel& q = vb_model("pad");
  if (q.model == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  transcribe_session_ptr session = vb_session(q.model.get(), threads);
  const auto* s = static_cast<const vr::Session*>(session.get());
  const std::vector<float> audio = vb_audio(64000);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  double step_s = 0, cycle_s = 0;
  for (auto _ : state) {
    rp.spec_k_drafts = 0;
    if (transcribe_run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp) != TRANSCRIBE_OK) {
      state.SkipWithError("greedy run failed");
      return;
    }
    step_s = s->steps_us / 1e6 / std::max(s->steps, 1);
    rp.spec_k_drafts = 8;
    if (transcribe_run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp) != TRANSCRIBE_OK) {
      state.SkipWithError("speculative run failed");
      return;
    }
    cycle_s = s->steps_us / 1e6 / std::max(s->spec_cycles, 1);
  }
  state.counters["threads"] = threads;
  state.counters["ms_per_step"] = step_s * 1e3;
  state.counters["step_over_weight_read"] = step_s / velto::engine_testing::one_read_seconds(q.decoder_bytes, threads);
  state.counters["ms_per_verify8"] = cycle_s * 1e3;
  state.counters["verify8_over_two_steps"] = cycle_s / (2 * step_s);
  state.counters["decoder_mib"] = q.decoder_bytes / 1048576.0;
}

// Args: audio seconds, 1 for one thread (0: every core).
void BM_VoxtralRealtimeOffline(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int threads = vb_threads(state, 1);
  VbModel& q = vb_model("pad");
  if (q.model == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  velto::engine_testing::reset_peak_rss();
  transcribe_session_ptr session = vb_session(q.model.get(), threads);
  const auto* s = static_cast<const vr::Session*>(session.get());
  const auto* m = static_cast<const vr::Model*>(q.model.get());
  const std::vector<float> audio = vb_audio(static_cast<int64_t>(seconds) * 16000);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.spec_k_drafts = 8;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (transcribe_run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp) != TRANSCRIBE_OK) {
      state.SkipWithError("run failed");
      return;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double peak_rss = velto::engine_testing::peak_rss_mib();
  const double n = static_cast<double>(state.iterations());
  const vr::Hparams& hp = m->hparams;
  const double n_audio = static_cast<double>(s->audio_embeddings.size()) / hp.dec_hidden_size;
  const double matmul_peak = velto::engine_testing::sgemm_peak_gflops(threads);
  const double kv_mib = ggml_backend_buffer_get_size(s->kv.buffer.get()) / 1048576.0;
  state.counters["threads"] = threads;
  state.counters["rtf"] = total / n / seconds;
  state.counters["encoder_s"] = s->encode_us / 1e6;
  state.counters["prefill_ms"] = s->prefill_us / 1e3;
  state.counters["verify_cycles"] = s->spec_cycles;
  state.counters["encoder_of_matmul_peak"] =
      vb_encoder_gflop(hp, 4 * n_audio) / (s->encode_us / 1e6) / matmul_peak;
  state.counters["prefill_of_matmul_peak"] =
      vb_prefill_gflop(hp, vr::kLeftPadTokens + vr::kOfflineDelay + 1) / (s->prefill_us / 1e6) / matmul_peak;
  state.counters["weights_mib"] = q.weight_bytes / 1048576.0;
  state.counters["peak_rss_mib"] = peak_rss;
  state.counters["peak_over_budget"] = peak_rss / (q.weight_bytes / 1048576.0 + kv_mib + 512.0);
}

// Arg: 1 for one thread (0: every core). Ten minutes fed a second at a time, at the default delay.
void BM_VoxtralRealtimeStream(benchmark::State& state) {
  const int threads = vb_threads(state, 0);
  VbModel& q = vb_model("silent");
  if (q.model == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  velto::engine_testing::reset_peak_rss();
  transcribe_session_ptr session = vb_session(q.model.get(), threads);
  const std::vector<float> second = vb_audio(16000);
  double rss_1min = 0, rss_end = 0, total = 0;
  for (auto _ : state) {
    transcribe_voxtral_realtime_stream_ext ext;
    transcribe_voxtral_realtime_stream_ext_init(&ext);
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = &ext;
    if (transcribe_stream_begin(session.get(), nullptr, &sp) != TRANSCRIBE_OK) {
      state.SkipWithError("stream begin failed");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 600; ++i) {
      if (transcribe_stream_feed(session.get(), second.data(), 16000, nullptr) != TRANSCRIBE_OK) {
        state.SkipWithError("feed failed");
        return;
      }
      if (i == 59) rss_1min = velto::engine_testing::peak_rss_mib();
    }
    if (transcribe_stream_finalize(session.get(), nullptr) != TRANSCRIBE_OK) {
      state.SkipWithError("finalize failed");
      return;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rss_end = velto::engine_testing::peak_rss_mib();
    transcribe_stream_reset(session.get());
  }
  state.counters["threads"] = threads;
  state.counters["rtf"] = total / state.iterations() / 600.0;
  state.counters["peak_rss_1min_mib"] = rss_1min;
  state.counters["peak_rss_10min_mib"] = rss_end;
  state.counters["growth_mib"] = rss_end - rss_1min;
}

// Grouped by model, so each one is written and loaded once.
BENCHMARK(BM_VoxtralRealtimeDecode)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_VoxtralRealtimeOffline)
    ->Args({10, 1})
    ->Args({10, 0})
    ->Args({60, 1})
    ->Args({60, 0})
    ->Args({600, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_VoxtralRealtimeStream)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
