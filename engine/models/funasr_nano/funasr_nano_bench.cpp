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
#include "engine/testing/speech_lm_bench.h"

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

// Args: audio seconds, 1 for one thread (0: every core).
void BM_FunasrNano(benchmark::State& state) {
  namespace et = velto::engine_testing;
  NanoModel& q = nano_model();
  et::SpeechLmBenchCase c;
  if (!et::open_speech_lm_case(state, q.model.get(), static_cast<int>(state.range(0)), state.range(1) != 0, &c)) return;
  const auto* s = static_cast<const FunAsrNanoSession*>(c.session.get());
  const auto* m = static_cast<const FunAsrNanoModel*>(q.model.get());
  // The programmed answer stops on the repetition guard; the run still decoded.
  et::SpeechLmRunTimes t;
  // Beside each step, a read of as many bytes of the model's resident weights, packed ones first.
  const et::StepWeights step_weights{
      .spans = {et::buffer_span(m->packed.buffer.get()), et::buffer_span(m->weights_buffer.get())},
      .bytes = q.decoder_bytes};
  if (!et::time_speech_lm_runs(state, c, s, step_weights, &t)) return;
  const Hparams& hp = m->hparams;
  const double frames = static_cast<double>(s->features.size()) / hp.enc_d_input;
  // Read before the yardsticks below, whose probe buffers are no part of the model's memory.
  const double peak_rss = et::peak_rss_mib();
  const double n = static_cast<double>(state.iterations());
  const double peak = et::sgemm_peak_gflops(c.threads);
  state.counters["encoder_ms"] = t.encode_s / n * 1e3;
  state.counters["encoder_of_matmul_peak"] = encoder_gflop(hp, frames) * n / t.encode_s / peak;
  et::speech_lm_decode_counters(state, c, t,
                                {.peak_rss_mib = peak_rss,
                                 .matmul_peak = peak,
                                 .weight_bytes = q.weight_bytes,
                                 .decoder_bytes = q.decoder_bytes,
                                 .kv_mib = et::buffer_mib(s->kv_cache.buffer.get())},
                                et::causal_prefill_gflop(et::dec_size(hp), s->prompt_tokens));
  state.counters["prompt_tokens"] = s->prompt_tokens;
}

BENCHMARK(BM_FunasrNano)
    ->Args({10, 1})
    ->Args({10, 0})
    ->Args({60, 1})
    ->Args({60, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
