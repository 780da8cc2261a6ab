// FunASR-Nano at the catalogue model's size with random weights, in Q8_0: a SAN-M encoder of 50 +
// 20 layers of width 512 (feed-forward 2048, 4 heads, FSMN kernel 11) over 80 mel bins stacked
// seven at a time every sixth frame, an adaptor of two blocks into width 1024, and a Qwen3 decoder
// of 28 layers of width 1024 (16 / 8 heads of 128, feed-forward 3072, 151,936 tokens): about 0.8
// billion parameters. On 10 s and 60 s of audio with one thread and with every core, the encoder
// and the prefill are set against the F32 matrix peak measured in the same run (0.6 of it on every
// core and 0.75 on one are the aim), a decode step against one read of the decoder's weights (at
// most 1.5), and the peak memory against the weights, the KV cache and 512 MiB (at most 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include <ggml-backend.h>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/funasr_nano/funasr_nano_test_model.h"
#include "engine/models/funasr_nano/model.h"
#include "engine/testing/bench_support.h"
#include "engine/testing/bench_support_sgemm.h"

namespace {

using transcribe::funasr_nano::FunAsrNanoModel;
using transcribe::funasr_nano::FunAsrNanoSession;
using transcribe::funasr_nano::Hparams;
using velto::engine_testing::FunasrNanoSpec;
using velto::engine_testing::GgufBuilder;

FunasrNanoSpec nano_spec() {
  FunasrNanoSpec s;
  s.n_blocks = 50;
  s.tp_blocks = 20;
  s.d_model = 512;
  s.enc_heads = 4;
  s.d_ff = 2048;
  s.kernel = 11;
  s.num_mels = 80;
  s.lfr_m = 7;
  s.lfr_n = 6;
  s.adaptor_blocks = 2;
  s.pre_ffn = 2048;
  s.block_ffn = 2048;
  s.adaptor_heads = 8;
  s.dec_layers = 28;
  s.hidden = 1024;
  s.dec_heads = 16;
  s.dec_kv_heads = 8;
  s.head_dim = 128;
  s.intermediate = 3072;
  s.max_positions = 40960;
  // The programmed answer repeats itself, so the guard ends every run after a few steps.
  s.ending = "loop";
  s.matrix_type = GGML_TYPE_Q8_0;
  s.extra_pieces = 151936 - static_cast<uint32_t>(velto::engine_testing::funasr_nano_test_pieces().size());
  return s;
}

struct NanoModel {
  transcribe_model_ptr model;
  size_t weight_bytes = 0;
  size_t decoder_bytes = 0;  // one decode step reads every decoder layer, the norm and the tied head
};

NanoModel& nano_model() {
  static NanoModel q = [] {
    NanoModel n;
    n.model = velto::engine_testing::write_bench_model(
        [](GgufBuilder& b) { velto::engine_testing::fill_funasr_nano_model(b, nano_spec()); }, "funasr-nano.gguf");
    if (n.model == nullptr) return n;
    const auto* m = static_cast<const FunAsrNanoModel*>(n.model.get());
    // The packed gate/up copies are weights the model holds beside the file's own.
    n.weight_bytes = ggml_backend_buffer_get_size(m->weights_buffer.get()) +
                     (m->packed.buffer != nullptr ? ggml_backend_buffer_get_size(m->packed.buffer.get()) : 0);
    n.decoder_bytes = ggml_nbytes(m->weights.dec.token_embd) + ggml_nbytes(m->weights.dec.output_norm);
    for (const auto& l : m->weights.dec.layers) {
      for (const ggml_tensor* t :
           {l.attn_norm, l.ffn_norm, l.wq, l.wk, l.wv, l.wo, l.q_norm, l.k_norm, l.ffn_gate_up, l.ffn_down}) {
        n.decoder_bytes += ggml_nbytes(t);
      }
    }
    return n;
  }();
  return q;
}

// Matrix work of the SAN-M encoder for T stacked frames: the fused query-key-value and output
// projections, the feed-forward and the attention's two products, the first layer reading the
// stacked features.
double encoder_gflop(const Hparams& hp, double T) {
  const double d = hp.enc_d_model, f = hp.enc_d_ff, di = hp.enc_d_input;
  const double layer = 4.0 * d * d + 2.0 * d * f + 2.0 * T * d;
  const double first = 3.0 * di * d + d * d + 2.0 * d * f + 2.0 * T * d;
  return 2.0 * T * (first + layer * (hp.enc_n_blocks - 1 + hp.enc_tp_blocks)) / 1e9;
}

double prefill_gflop(const Hparams& hp, double t_prompt) {
  const double H = hp.dec_hidden_size, hd = hp.dec_head_dim, I = hp.dec_intermediate_size;
  const double q = hd * hp.dec_n_heads, kv = hd * hp.dec_n_kv_heads;
  const double per_token = hp.dec_n_layers * (H * q + 2 * H * kv + q * H + 3 * H * I);
  return 2.0 * (t_prompt * per_token + hp.dec_n_layers * t_prompt * t_prompt * q + H * hp.dec_vocab_size) / 1e9;
}

// Args: audio seconds, 1 for one thread (0: every core).
void BM_FunasrNano(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int threads = state.range(1) != 0 ? 1 : velto::engine_testing::bench_all_threads();
  NanoModel& q = nano_model();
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
  const auto* s = static_cast<const FunAsrNanoSession*>(session);
  const auto* m = static_cast<const FunAsrNanoModel*>(q.model.get());
  double total_s = 0, encode_s = 0, prefill_s = 0, step_s = 0;
  int64_t steps = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The programmed answer stops on the repetition guard; the run still decoded.
    const transcribe_status st = transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED && st != TRANSCRIBE_ERR_OUTPUT_REPETITION) {
      state.SkipWithError("run failed");
      return;
    }
    total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    encode_s += s->encode_us / 1e6;
    prefill_s += s->prefill_us / 1e6;
    step_s += s->steps_us / 1e6;
    steps += s->steps;
  }
  const Hparams& hp = m->hparams;
  const double frames = static_cast<double>(s->features.size()) / hp.enc_d_input;
  const double n_audio = std::ceil(frames / 8.0);
  // Read before the yardsticks below, whose probe buffers are no part of the model's memory.
  const double peak_rss = velto::engine_testing::peak_rss_mib();
  const double n = static_cast<double>(state.iterations());
  const double peak = velto::engine_testing::sgemm_peak_gflops(threads);
  const double per_token = step_s / static_cast<double>(std::max<int64_t>(steps, 1));
  const double kv_mib = velto::engine_testing::buffer_mib(s->kv_cache.buffer.get());
  state.counters["threads"] = threads;
  state.counters["rtf"] = total_s / n / seconds;
  state.counters["encoder_ms"] = encode_s / n * 1e3;
  state.counters["prefill_ms"] = prefill_s / n * 1e3;
  state.counters["ms_per_token"] = per_token * 1e3;
  state.counters["tokens"] = static_cast<double>(steps) / n;
  state.counters["encoder_of_matmul_peak"] = encoder_gflop(hp, frames) * n / encode_s / peak;
  // The fixed text around the audio is about 40 tokens.
  state.counters["prefill_of_matmul_peak"] = prefill_gflop(hp, n_audio + 40.0) * n / prefill_s / peak;
  state.counters["step_over_weight_read"] = per_token / velto::engine_testing::one_read_seconds(q.decoder_bytes);
  state.counters["weights_mib"] = q.weight_bytes / 1048576.0;
  state.counters["peak_rss_mib"] = peak_rss;
  state.counters["peak_over_budget"] = peak_rss / (q.weight_bytes / 1048576.0 + kv_mib + 512.0);
}

BENCHMARK(BM_FunasrNano)
    ->Args({10, 1})
    ->Args({10, 0})
    ->Args({60, 1})
    ->Args({60, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
