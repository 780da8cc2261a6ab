// Canary-Qwen at the catalogue model's size with random weights: parakeet's 24-layer FastConformer
// of width 1024 (feed-forward 4096, 8 heads, depthwise kernel 9, 256 subsampling channels) and a
// decoder of 28 layers of width 2048 (16 / 8 heads of 128, feed-forward 6144, 151,936 tokens),
// some 2.3 billion parameters, with Q8_0 or BF16 linear weights and F16 convolutions, on 10 s and
// 60 s of audio with one thread and with every core. The encoder and the prefill are set against
// the F32 matrix peak measured in the same run (at least 0.75 on one thread, 0.6 on every core is
// the aim), a decode step against one read of the decoder's weights (at most 1.5), and the peak
// memory against the weights, the KV cache and 512 MiB (at most 1). BF16 on the CPU keeps F32
// copies of its linear weights beside the stored ones, about 15 GiB in all.
//
// The decoder's programmed lookup or the repetition guard ends the transcript within a few tokens,
// so a case decodes the prompt and a few steps.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/canary_qwen/canary_qwen_test_model.h"
#include "engine/models/canary_qwen/model.h"
#include "engine/testing/bench_support.h"
#include "engine/testing/bench_support_sgemm.h"
#include "engine/testing/speech_lm_bench.h"

namespace {

using velto::engine_testing::CanaryQwenSpec;
using velto::engine_testing::GgufBuilder;

struct CqbModel {
  transcribe_model_ptr model;
  size_t weight_bytes = 0;   // the file's weights and every copy the load made beside them
  size_t decoder_bytes = 0;  // what one decode step reads: every layer, the norm and the tied head
};

CanaryQwenSpec cqb_spec(ggml_type type) {
  CanaryQwenSpec s;
  s.enc_layers = 24;
  s.d_model = 1024;
  s.enc_heads = 8;
  s.enc_ff = 4096;
  s.conv_kernel = 9;
  s.channels = 256;
  s.dec_layers = 28;
  s.hidden = 2048;
  s.dec_heads = 16;
  s.dec_kv_heads = 8;
  s.head_dim = 128;
  s.intermediate = 6144;
  s.max_positions = 40960;
  s.matrix_type = type;
  s.conv_type = GGML_TYPE_F16;
  s.extra_pieces = 151936 - static_cast<uint32_t>(velto::engine_testing::canary_qwen_test_pieces().size());
  return s;
}

size_t cqb_buffer(ggml_backend_buffer_t b) { return b != nullptr ? ggml_backend_buffer_get_size(b) : 0; }

CqbModel& cqb_model(ggml_type type) {
  static std::map<int, std::unique_ptr<CqbModel>> models;
  std::unique_ptr<CqbModel>& slot = models[static_cast<int>(type)];
  if (slot != nullptr) return *slot;
  models.clear();  // one model in memory at a time
  std::unique_ptr<CqbModel>& fresh = models[static_cast<int>(type)];
  fresh = std::make_unique<CqbModel>();
  CqbModel& q = *fresh;
  q.model = velto::engine_testing::write_bench_model(
      [type](GgufBuilder& b) { velto::engine_testing::fill_canary_qwen_model(b, cqb_spec(type)); },
      "canary-qwen-bench.gguf");
  if (q.model == nullptr) return q;
  const auto* m = static_cast<const transcribe::canary_qwen::CanaryQwenModel*>(q.model.get());
  const transcribe::canary_qwen::PreparedWeights& p = m->prepared;
  q.weight_bytes = cqb_buffer(m->weights_buffer.get()) + cqb_buffer(p.folded_buffer.get()) +
                   cqb_buffer(p.conv_f32_buffer.get()) + cqb_buffer(p.linear_f32_buffer.get()) +
                   cqb_buffer(p.packed.buffer.get());
  const transcribe::speech_lm::DecoderWeights& d = m->weights.dec;
  q.decoder_bytes = ggml_nbytes(d.token_embd) + ggml_nbytes(d.output_norm);
  for (const auto& l : d.layers) {
    for (const ggml_tensor* t : {l.attn_norm, l.ffn_norm, l.wq, l.wk, l.wv, l.wo, l.q_norm, l.k_norm, l.ffn_gate_up,
                                 l.ffn_down}) {
      q.decoder_bytes += ggml_nbytes(t);
    }
  }
  return q;
}

// Matrix work of the encoder for T mel frames (T' after the subsampling): the subsampling's
// convolutions and projection, and per layer the feed-forwards, the attention's projections and
// products (half the positions' projection: the table is centred) and the convolution module.
double cqb_encoder_gflop(const transcribe::canary_qwen::Hparams& hp, double T, double Tp) {
  const double C = hp.enc_subsampling_channels, D = hp.enc_d_model, F = hp.enc_d_ff, K = hp.enc_conv_kernel;
  const double pre = 9 * C * (T / 2) * 64 + 9 * C * (T / 4) * 32 + C * C * (T / 4) * 32 + 9 * C * (T / 8) * 16 +
                     C * C * (T / 8) * 16 + C * 16 * D * Tp;
  const double layer = Tp * (4 * D * F + 4 * D * D + 3 * D * D + K * D) + Tp * D * D + 3 * Tp * Tp * D;
  return 2.0 * (pre + hp.enc_n_layers * layer + Tp * D * hp.output_dim) / 1e9;
}

// Args: 1 for BF16 (else Q8_0), audio seconds, 1 for one thread (0: every core).
void BM_CanaryQwen(benchmark::State& state) {
  const ggml_type type = state.range(0) != 0 ? GGML_TYPE_BF16 : GGML_TYPE_Q8_0;
  namespace et = velto::engine_testing;
  CqbModel& q = cqb_model(type);
  et::SpeechLmBenchCase c;
  if (!et::open_speech_lm_case(state, q.model.get(), static_cast<int>(state.range(1)), state.range(2) != 0, &c)) return;
  const auto* s = static_cast<const transcribe::canary_qwen::CanaryQwenSession*>(c.session.get());
  const auto* m = static_cast<const transcribe::canary_qwen::CanaryQwenModel*>(q.model.get());
  // At this width the random part can outweigh the programmed lookup: a run that stops on a
  // repetition or on the budget still decoded.
  et::SpeechLmRunTimes t;
  // Beside each step, a read of as many bytes of the model's resident weights, packed ones first.
  const et::StepWeights step_weights{
      .spans = {et::buffer_span(m->prepared.packed.buffer.get()), et::buffer_span(m->prepared.linear_f32_buffer.get()),
                et::buffer_span(m->weights_buffer.get())},
      .bytes = q.decoder_bytes};
  if (!et::time_speech_lm_runs(state, c, s, step_weights, &t)) return;
  const double mel_frames = static_cast<double>(s->mel_buf.size()) / m->hparams.num_mels;
  const double enc_frames = static_cast<double>(s->enc_out.size()) / m->hparams.output_dim;
  // Read before the yardsticks below, whose probe buffers are no part of the model's memory.
  const double peak_rss = et::peak_rss_mib();
  const double n = static_cast<double>(state.iterations());
  const double peak = et::sgemm_peak_gflops(c.threads);
  const double kv_mib = cqb_buffer(s->kv.buffer.get()) / 1048576.0;
  state.counters["encoder_ms"] = t.encode_s / n * 1e3;
  state.counters["matmul_peak_gflops"] = peak;
  state.counters["encoder_of_matmul_peak"] =
      cqb_encoder_gflop(m->hparams, mel_frames, enc_frames) * n / t.encode_s / peak;
  state.counters["kv_mib"] = kv_mib;
  et::speech_lm_decode_counters(
      state, c, t,
      {.peak_rss_mib = peak_rss, .matmul_peak = peak, .weight_bytes = q.weight_bytes, .decoder_bytes = q.decoder_bytes, .kv_mib = kv_mib},
      et::causal_prefill_gflop(et::dec_size(m->hparams), s->t_prompt));
}

// Grouped by weight type, so each model is written and loaded once.
void cqb_args(benchmark::internal::Benchmark* b) {
  for (int bf16 : {0, 1}) {
    for (int seconds : {10, 60}) {
      for (int one_thread : {1, 0}) b->Args({bf16, seconds, one_thread});
    }
  }
}

BENCHMARK(BM_CanaryQwen)->Apply(cqb_args)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
