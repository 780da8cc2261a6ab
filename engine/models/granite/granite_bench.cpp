// Granite Speech 4.1 2B at its published size with random weights in Q5_K (rows that K blocks do
// not divide take Q8_0 or F16, as a converter keeps them): a 16-block conformer of width 1024
// (8 heads of 128, feed-forward 4096, kernel 15, blocks of 200 frames), a 2-layer Q-Former of
// width 1024 over windows of 15 frames (3 tokens each), and a 40-layer decoder of width 2048
// (32 / 8 heads of 64, feed-forward 8192, 49,160 tokens), on 10 s and 60 s of audio with one
// thread and with every core. The encoder and the prefill are set against the fp32 matrix peak
// measured in the same run, a decode step against one read of the decoder's weights (1.5 is the
// goal), and the peak memory against the weights, the KV cache and 512 MiB (1 is the bound).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/core/session_compute.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/granite/granite_test_model.h"
#include "engine/models/granite/model.h"
#include "engine/testing/bench_support.h"
#include "engine/testing/bench_support_sgemm.h"
#include "engine/testing/speech_lm_bench.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::GraniteSpec;

GraniteSpec gb_spec() {
  GraniteSpec s;
  s.enc = velto::engine_testing::granite_catalogue_encoder();
  s.cat_hidden_layers = {};
  s.prj_layers = 2;
  s.prj_hidden = 1024;
  s.prj_intermediate = 4096;
  s.prj_heads = 16;
  s.window_size = 15;
  s.downsample_rate = 5;
  s.dec_layers = 40;
  s.hidden = 2048;
  s.dec_heads = 32;
  s.dec_kv_heads = 8;
  s.head_dim = 64;
  s.intermediate = 8192;
  s.max_positions = 16384;
  s.embedding_multiplier = 12.0f;
  s.attention_multiplier = 0.015625f;
  s.residual_multiplier = 0.22f;
  s.logits_scaling = 8.0f;
  s.variant = "granite-speech-4.1-2b";
  s.matrix_type = GGML_TYPE_Q5_K;
  // Random layers at this width would drown the programmed answer's margins and end the decode
  // after a token or two, too few steps to time: quieter layers keep the answer, and its last
  // piece leads back to the first until the repetition guard stops it.
  s.layer_gain = 0.05f;
  s.ending = "loop";
  s.extra_pieces = 49160 - static_cast<uint32_t>(velto::engine_testing::granite_test_pieces({}).size());
  return s;
}

struct GbModel {
  transcribe_model_ptr model;
  size_t weight_bytes = 0;
  size_t decoder_bytes = 0;  // what one decode step reads: every layer, the output norm, the head
};

GbModel& gb_model() {
  static GbModel q;
  if (q.model != nullptr) return q;
  q.model = velto::engine_testing::write_bench_model(
      [](GgufBuilder& b) { velto::engine_testing::fill_granite_model(b, gb_spec()); }, "granite-bench.gguf");
  if (q.model == nullptr) return q;
  const auto* m = static_cast<const transcribe::granite::GraniteModel*>(q.model.get());
  q.weight_bytes = ggml_backend_buffer_get_size(m->weights_buffer.get()) +
                   (m->packed.buffer != nullptr ? ggml_backend_buffer_get_size(m->packed.buffer.get()) : 0);
  const transcribe::granite::DecoderWeights& d = m->weights.dec;
  q.decoder_bytes = ggml_nbytes(d.head()) + ggml_nbytes(d.output_norm);
  for (const auto& l : d.layers) {
    for (const ggml_tensor* t : {l.norm_attn, l.norm_ffn, l.q, l.k, l.v, l.o, l.gate_up, l.down}) q.decoder_bytes += ggml_nbytes(t);
  }
  return q;
}

// Matrix work of the encoder and the Q-Former for T stacked frames.
double gb_encoder_gflop(const transcribe::granite::GraniteHParams& hp, double T) {
  const transcribe::granite::EncoderShape& e = hp.enc;
  const double H = e.hidden, F = e.ffn_dim(), E = e.conv_channels(), L = e.context_size, A = H;
  const double per_block = 2 * 2 * H * F + 4 * H * A + 3 * L * A + 2 * H * E + E * H + e.conv_kernel_size * E;
  const double encoder = T * (e.input_dim * H + e.n_layers * per_block + 2 * H * e.output_dim);
  const double P = hp.prj_hidden, Pi = hp.prj_intermediate, Pe = hp.prj_encoder_hidden_size;
  const double windows = std::ceil(T / hp.window_size), Q = hp.queries_per_window(), W = hp.window_size;
  const double per_layer = Q * (4 * P * P + 2 * P * P + 2 * P * Pi) + 2 * W * Pe * P + 2 * Q * Q * P + 2 * Q * W * P;
  const double projector = windows * (hp.prj_n_layers * per_layer + Q * P * hp.dec.hidden_size);
  return 2.0 * (encoder + projector) / 1e9;
}

velto::engine_testing::CausalDecoderSize gb_decoder_size(const transcribe::granite::DecoderShape& d) {
  return {.n_layers = static_cast<double>(d.n_layers),
          .hidden = static_cast<double>(d.hidden_size),
          .n_heads = static_cast<double>(d.n_heads),
          .n_kv_heads = static_cast<double>(d.n_kv_heads),
          .head_dim = static_cast<double>(d.head_dim),
          .intermediate = static_cast<double>(d.intermediate_size),
          .vocab = static_cast<double>(d.vocab_size)};
}

// Args: audio seconds, 1 for one thread (0: every core).
void BM_Granite(benchmark::State& state) {
  namespace et = velto::engine_testing;
  GbModel& q = gb_model();
  et::SpeechLmBenchCase c;
  if (!et::open_speech_lm_case(state, q.model.get(), static_cast<int>(state.range(0)), state.range(1) != 0, &c)) return;
  const auto* s = static_cast<const transcribe::granite::GraniteSession*>(c.session.get());
  const auto* m = static_cast<const transcribe::granite::GraniteModel*>(q.model.get());
  // Random weights may stop on the budget or on a repetition; both still decoded.
  et::SpeechLmRunTimes t;
  // Beside each step, a read of as many bytes of the model's resident weights, packed ones first.
  const et::StepWeights step_weights{
      .spans = {et::buffer_span(m->packed.buffer.get()), et::buffer_span(m->fusion_buffer.get()),
                et::buffer_span(m->weights_buffer.get())},
      .bytes = q.decoder_bytes};
  if (!et::time_speech_lm_runs(state, c, s, step_weights, &t)) return;
  const double peak_rss = et::peak_rss_mib();
  const double n = static_cast<double>(state.iterations());
  const double peak = et::sgemm_peak_gflops(c.threads);
  const double T_prompt = static_cast<double>(s->kv.n_past - s->steps);
  state.counters["encoder_ms"] = t.encode_s / n * 1e3;
  state.counters["encoder_of_matmul_peak"] = gb_encoder_gflop(m->hparams, s->n_frames) * n / t.encode_s / peak;
  et::speech_lm_decode_counters(state, c, t,
                                {.peak_rss_mib = peak_rss,
                                 .matmul_peak = peak,
                                 .weight_bytes = q.weight_bytes,
                                 .decoder_bytes = q.decoder_bytes,
                                 .kv_mib = et::buffer_mib(s->kv.buffer.get())},
                                et::causal_prefill_gflop(gb_decoder_size(m->hparams.dec), T_prompt));
}

BENCHMARK(BM_Granite)->Args({10, 1})->Args({10, 0})->Args({60, 1})->Args({60, 0})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
