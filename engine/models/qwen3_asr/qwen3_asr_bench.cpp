// Qwen3-ASR at its published sizes with random weights: the 0.6B model (a 0.2 B audio encoder of
// 18 layers of width 896; a decoder of 28 layers of width 1024, 16 / 8 heads of 128,
// feed-forward 3072, 151,936 tokens) and the 1.7B decoder (width 2048, feed-forward 6144), in
// F16 and Q8_0, on 10 s and 30 s of audio with one thread and with every core. Encoder and
// prefill are set against the F32 matrix peak measured in the same run (40 % is the aim), a
// decode step against one read of the decoder's weights (at most 1.5), and the peak memory
// against the weights, the KV cache and 512 MiB (at most 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/qwen3_asr/encoder.h"
#include "engine/models/qwen3_asr/model.h"
#include "engine/models/qwen3_asr/qwen3_asr_test_model.h"
#include "engine/testing/bench_support.h"
#include "engine/testing/bench_support_sgemm.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::Qwen3AsrSpec;

struct QbModel {
  velto::testing_support::TempDir dir;
  transcribe_model_ptr model;
  size_t weight_bytes = 0;
  size_t decoder_bytes = 0;  // one decode step reads every decoder layer, the norm and the tied head
};

Qwen3AsrSpec qb_spec(bool large, ggml_type type) {
  Qwen3AsrSpec s;
  s.enc_layers = 18;
  s.d_model = 896;
  s.enc_heads = 14;
  s.enc_ffn = 3584;
  s.num_mels = 128;
  s.conv_channels = 480;
  s.n_window = 50;
  s.dec_layers = 28;
  s.hidden = large ? 2048 : 1024;
  s.dec_heads = 16;
  s.dec_kv_heads = 8;
  s.head_dim = 128;
  s.intermediate = large ? 6144 : 3072;
  s.max_positions = 65536;
  s.matrix_type = type;
  s.extra_pieces = 151936 - static_cast<uint32_t>(velto::engine_testing::qwen3_asr_test_pieces().size());
  return s;
}

QbModel& qb_model(bool large, ggml_type type) {
  static std::map<std::pair<bool, int>, std::unique_ptr<QbModel>> models;
  std::unique_ptr<QbModel>& slot = models[{large, static_cast<int>(type)}];
  if (slot != nullptr) return *slot;
  models.clear();  // one model in memory at a time
  std::unique_ptr<QbModel>& fresh = models[{large, static_cast<int>(type)}];
  fresh = std::make_unique<QbModel>();
  QbModel& q = *fresh;
  const auto path = q.dir.path() / "qwen3-asr.gguf";
  bool written = false;
  {
    GgufBuilder b;
    velto::engine_testing::fill_qwen3_asr_model(b, qb_spec(large, type));
    written = b.write(path);
  }
  transcribe_model* loaded = nullptr;
  if (written) transcribe_model_load_file(path.c_str(), nullptr, &loaded);
  q.model.reset(loaded);
  if (q.model != nullptr) {
    const auto* m = static_cast<const transcribe::qwen3_asr::QwenAsrModel*>(q.model.get());
    // The packed gate/up copies are weights the model holds beside the file's own.
    q.weight_bytes = ggml_backend_buffer_get_size(m->weights_buffer.get()) +
                     (m->packed.buffer != nullptr ? ggml_backend_buffer_get_size(m->packed.buffer.get()) : 0);
    q.decoder_bytes = ggml_nbytes(m->weights.dec.token_embd) + ggml_nbytes(m->weights.dec.output_norm);
    for (const auto& l : m->weights.dec.layers) {
      for (const ggml_tensor* t : {l.attn_norm, l.ffn_norm, l.wq, l.wk, l.wv, l.wo, l.q_norm, l.k_norm, l.ffn_gate_up,
                                   l.ffn_down}) {
        q.decoder_bytes += ggml_nbytes(t);
      }
    }
  }
  velto::engine_testing::reset_peak_rss();
  return q;
}

// Matrix work of the encoder (convolutions, projections, attention) for t_enc tokens.
double qb_encoder_gflop(const transcribe::qwen3_asr::Hparams& hp, const transcribe::qwen3_asr::ChunkGeometry& g) {
  const double C = hp.enc_downsample_hidden, M = hp.enc_num_mel_bins, cf = g.chunk_frames, D = hp.enc_d_model;
  const double F = hp.enc_ffn_dim, T = g.valid_tokens, L = hp.enc_n_layers;
  const double conv = 9.0 * (C * (cf / 2) * (M / 2) + C * C * (cf / 4) * (M / 4) + C * C * (cf / 8) * (M / 8));
  const double per_token = C * std::ceil(M / 8) * D + L * (4 * D * D + 2 * D * F) + D * D + D * hp.enc_output_dim;
  return 2.0 * (conv * g.n_chunks + T * per_token + L * 2 * T * T * D) / 1e9;
}

double qb_prefill_gflop(const transcribe::qwen3_asr::Hparams& hp, double t_prompt) {
  const double H = hp.dec_hidden_size, hd = hp.dec_head_dim, I = hp.dec_intermediate_size;
  const double q = hd * hp.dec_n_heads, kv = hd * hp.dec_n_kv_heads;
  const double per_token = hp.dec_n_layers * (H * q + 2 * H * kv + q * H + 3 * H * I);
  return 2.0 * (t_prompt * per_token + hp.dec_n_layers * t_prompt * t_prompt * q + H * hp.dec_vocab_size) / 1e9;
}

// Args: 1 for the 1.7B decoder, 1 for Q8_0 (else F16), audio seconds, 1 for one thread (0: every core).
void BM_Qwen3Asr(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  const ggml_type type = state.range(1) != 0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
  const int seconds = static_cast<int>(state.range(2));
  const int threads = state.range(3) != 0 ? 1 : velto::engine_testing::bench_all_threads();
  QbModel& q = qb_model(large, type);
  if (q.model == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  // Each case's own peak: the model writer's and the earlier cases' yardstick buffers are not its.
  velto::engine_testing::reset_peak_rss();
  std::vector<float> audio(static_cast<size_t>(seconds) * 16000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * static_cast<float>(std::sin(0.05 * i));
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  if (transcribe_session_init(q.model.get(), &sp, &session) != TRANSCRIBE_OK) {
    state.SkipWithError("no session");
    return;
  }
  const transcribe_session_ptr owner(session);
  const auto* s = static_cast<const transcribe::qwen3_asr::QwenAsrSession*>(session);
  const auto* m = static_cast<const transcribe::qwen3_asr::QwenAsrModel*>(q.model.get());
  double encode_s = 0, prefill_s = 0, step_s = 0;
  int64_t steps = 0;
  for (auto _ : state) {
    // Random weights may stop on the budget or on a repetition; both still decoded.
    const transcribe_status st = transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED && st != TRANSCRIBE_ERR_OUTPUT_REPETITION) {
      state.SkipWithError("run failed");
      return;
    }
    encode_s += s->encode_us / 1e6;
    prefill_s += s->prefill_us / 1e6;
    step_s += s->steps_us / 1e6;
    steps += s->steps;
  }
  const transcribe::qwen3_asr::ChunkGeometry g =
      transcribe::qwen3_asr::chunk_geometry(static_cast<int32_t>(s->mel_buf.size()) / m->hparams.num_mels, m->hparams);
  // Read before the yardsticks below, whose probe buffers are no part of the model's memory.
  const double peak_rss = velto::engine_testing::peak_rss_mib();
  const double n = static_cast<double>(state.iterations());
  const double peak = velto::engine_testing::sgemm_peak_gflops(threads);
  const double per_token = step_s / static_cast<double>(std::max<int64_t>(steps, 1));
  const double kv_mib = s->kv.buffer != nullptr ? ggml_backend_buffer_get_size(s->kv.buffer.get()) / 1048576.0 : 0;
  state.counters["threads"] = threads;
  state.counters["encoder_ms"] = encode_s / n * 1e3;
  state.counters["prefill_ms"] = prefill_s / n * 1e3;
  state.counters["ms_per_token"] = per_token * 1e3;
  state.counters["tokens"] = static_cast<double>(steps) / n;
  state.counters["encoder_of_matmul_peak"] = qb_encoder_gflop(m->hparams, g) * n / encode_s / peak;
  state.counters["prefill_of_matmul_peak"] = qb_prefill_gflop(m->hparams, g.valid_tokens + 15.0) * n / prefill_s / peak;
  state.counters["step_over_weight_read"] = per_token / velto::engine_testing::one_read_seconds(q.decoder_bytes);
  state.counters["weights_mib"] = q.weight_bytes / 1048576.0;
  state.counters["peak_rss_mib"] = peak_rss;
  state.counters["peak_over_budget"] = peak_rss / (q.weight_bytes / 1048576.0 + kv_mib + 512.0);
}

// Grouped by model, so each one is written and loaded once.
void qb_args(benchmark::internal::Benchmark* b) {
  for (int large : {0, 1}) {
    for (int q8 : {0, 1}) {
      for (int seconds : {10, 30}) {
        for (int one_thread : {1, 0}) b->Args({large, q8, seconds, one_thread});
      }
    }
  }
}

BENCHMARK(BM_Qwen3Asr)
    ->Apply(qb_args)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
