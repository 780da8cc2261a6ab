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
#include "engine/testing/speech_lm_bench.h"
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

// Args: 1 for the 1.7B decoder, 1 for Q8_0 (else F16), audio seconds, 1 for one thread (0: every core).
void BM_Qwen3Asr(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  const ggml_type type = state.range(1) != 0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
  namespace et = velto::engine_testing;
  QbModel& q = qb_model(large, type);
  et::SpeechLmBenchCase c;
  if (!et::open_speech_lm_case(state, q.model.get(), static_cast<int>(state.range(2)), state.range(3) != 0, &c)) return;
  const auto* s = static_cast<const transcribe::qwen3_asr::QwenAsrSession*>(c.session.get());
  const auto* m = static_cast<const transcribe::qwen3_asr::QwenAsrModel*>(q.model.get());
  et::SpeechLmRunTimes t;
  // Beside each step, a read of as many bytes of the model's resident weights, packed ones first.
  const et::StepWeights step_weights{
      .spans = {et::buffer_span(m->packed.buffer.get()), et::buffer_span(m->weights_buffer.get())},
      .bytes = q.decoder_bytes};
  if (!et::time_speech_lm_runs(state, c, s, step_weights, &t)) return;
  const transcribe::qwen3_asr::ChunkGeometry g =
      transcribe::qwen3_asr::chunk_geometry(static_cast<int32_t>(s->mel_buf.size()) / m->hparams.num_mels, m->hparams);
  // Read before the yardsticks below, whose probe buffers are no part of the model's memory.
  const double peak_rss = et::peak_rss_mib();
  const double n = static_cast<double>(state.iterations());
  const double peak = et::sgemm_peak_gflops(c.threads);
  state.counters["encoder_ms"] = t.encode_s / n * 1e3;
  state.counters["encoder_of_matmul_peak"] = qb_encoder_gflop(m->hparams, g) * n / t.encode_s / peak;
  et::speech_lm_decode_counters(state, c, t,
                                {.peak_rss_mib = peak_rss,
                                 .matmul_peak = peak,
                                 .weight_bytes = q.weight_bytes,
                                 .decoder_bytes = q.decoder_bytes,
                                 .kv_mib = et::buffer_mib(s->kv.buffer.get())},
                                et::causal_prefill_gflop(et::dec_size(m->hparams), g.valid_tokens + 15.0));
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
