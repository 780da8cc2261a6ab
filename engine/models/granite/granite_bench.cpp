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

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::GraniteSpec;

GraniteSpec gb_spec() {
  GraniteSpec s;
  s.enc = {.layers = 16,
           .hidden = 1024,
           .heads = 8,
           .head_dim = 128,
           .num_mels = 80,
           .ctc_classes = 348,
           .ff_mult = 4,
           .conv_kernel = 15,
           .conv_expansion = 2,
           .max_pos_emb = 512,
           .context_size = 200};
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

double gb_prefill_gflop(const transcribe::granite::DecoderShape& d, double T) {
  const double H = d.hidden_size, Q = double(d.n_heads) * d.head_dim, G = double(d.n_kv_heads) * d.head_dim;
  const double per_token = d.n_layers * (H * Q + 2 * H * G + Q * H + 3 * H * d.intermediate_size);
  return 2.0 * (T * per_token + d.n_layers * T * T * Q + H * d.vocab_size) / 1e9;
}

// Args: audio seconds, 1 for one thread (0: every core).
void BM_Granite(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int threads = state.range(1) != 0 ? 1 : velto::engine_testing::bench_all_threads();
  GbModel& q = gb_model();
  if (q.model == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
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
  const auto* s = static_cast<const transcribe::granite::GraniteSession*>(session);
  const auto* m = static_cast<const transcribe::granite::GraniteModel*>(q.model.get());
  double total_s = 0, encode_s = 0, prefill_s = 0, step_s = 0;
  int64_t steps = 0;
  for (auto _ : state) {
    const int64_t t0 = transcribe::now_us();
    // Random weights may stop on the budget or on a repetition; both still decoded.
    const transcribe_status st = transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED && st != TRANSCRIBE_ERR_OUTPUT_REPETITION) {
      state.SkipWithError("run failed");
      return;
    }
    total_s += (transcribe::now_us() - t0) / 1e6;
    encode_s += s->encode_us / 1e6;
    prefill_s += s->prefill_us / 1e6;
    step_s += s->steps_us / 1e6;
    steps += s->steps;
  }
  const double peak_rss = velto::engine_testing::peak_rss_mib();
  const double n = static_cast<double>(state.iterations());
  const double peak = velto::engine_testing::sgemm_peak_gflops(threads);
  const double per_token = step_s / static_cast<double>(std::max<int64_t>(steps, 1));
  const double kv_mib = s->kv.buffer != nullptr ? ggml_backend_buffer_get_size(s->kv.buffer.get()) / 1048576.0 : 0;
  const double T_prompt = static_cast<double>(s->kv.n_past - s->steps);
  state.counters["threads"] = threads;
  state.counters["rtf"] = total_s / n / seconds;
  state.counters["encoder_ms"] = encode_s / n * 1e3;
  state.counters["prefill_ms"] = prefill_s / n * 1e3;
  state.counters["ms_per_token"] = per_token * 1e3;
  state.counters["tokens"] = static_cast<double>(steps) / n;
  state.counters["encoder_of_matmul_peak"] = gb_encoder_gflop(m->hparams, s->n_frames) * n / encode_s / peak;
  state.counters["prefill_of_matmul_peak"] = gb_prefill_gflop(m->hparams.dec, T_prompt) * n / prefill_s / peak;
  state.counters["step_over_weight_read"] = per_token / velto::engine_testing::one_read_seconds(q.decoder_bytes);
  state.counters["weights_mib"] = q.weight_bytes / 1048576.0;
  state.counters["peak_rss_mib"] = peak_rss;
  state.counters["peak_over_budget"] = peak_rss / (q.weight_bytes / 1048576.0 + kv_mib + 512.0);
}

BENCHMARK(BM_Granite)->Args({10, 1})->Args({10, 0})->Args({60, 1})->Args({60, 0})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
