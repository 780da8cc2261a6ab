// MOSS at the catalogue's 0.9B size with random weights in Q8_0: a 24-layer window encoder of
// width 1024 over 30-second chunks (3000 mel frames of 128 bins, 1500 encoder frames merged in
// fours into 375 audio tokens), and a decoder of 28 layers of width 1024 (16 / 8 heads of 128,
// query and key norms, feed-forward 3072, 151,936 tokens, the head tied to the embedding), on
// 30 s and 3 min of audio with one thread and with every core. One chunk's encoder and the
// prefill are set against the F32 matrix peak measured in the same run, a decode step against
// one read of the decoder's weights (at most 1.5), and the peak memory against the weights, the
// KV cache and 512 MiB (at most 1). The decoder answers with the test writer's programmed
// turns, eight tokens a run. The model file is written under the system's temporary
// folder and deleted afterwards.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/core/session_compute.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/moss/encoder.h"
#include "engine/models/moss/model.h"
#include "engine/models/moss/moss_test_model.h"
#include "engine/models/moss/prompt.h"
#include "engine/testing/bench_support.h"
#include "engine/testing/bench_support_sgemm.h"
#include "engine/testing/speech_lm_bench.h"

namespace {

using velto::engine_testing::MossSpec;

struct MbModel {
  transcribe_model_ptr model;
  size_t weight_bytes = 0;
  size_t decoder_bytes = 0;  // what one decode step reads: every layer, the norm and the head
};

MossSpec mb_spec() {
  MossSpec s;
  s.enc_layers = 24;
  s.d_model = 1024;
  s.enc_heads = 16;
  s.enc_ffn = 4096;
  s.num_mels = 128;
  s.chunk_samples = 0;  // 30 seconds
  s.merge = 4;
  s.dec_layers = 28;
  s.hidden = 1024;
  s.dec_heads = 16;
  s.dec_kv_heads = 8;
  s.head_dim = 128;
  s.intermediate = 3072;
  s.max_positions = 40960;
  s.marker_every = 1;
  s.matrix_type = GGML_TYPE_Q8_0;
  // Random layers that barely move the residual, so the programmed answer ends the decode as a
  // real transcript would (the work of a step does not depend on the values).
  s.layer_gain = 0.01f;
  s.extra_pieces = 151936 - static_cast<uint32_t>(velto::engine_testing::moss_test_pieces(s).size());
  return s;
}

MbModel& mb_model() {
  static MbModel q = [] {
    MbModel m;
    m.model = velto::engine_testing::write_bench_model(
        [](velto::engine_testing::GgufBuilder& b) { velto::engine_testing::fill_moss_model(b, mb_spec()); },
        "moss-0.9b.gguf");
    if (m.model != nullptr) {
      const auto* mm = static_cast<const transcribe::moss::MossModel*>(m.model.get());
      m.weight_bytes = ggml_backend_buffer_get_size(mm->weights_buffer.get()) +
                       (mm->packed.buffer != nullptr ? ggml_backend_buffer_get_size(mm->packed.buffer.get()) : 0);
      m.decoder_bytes = ggml_nbytes(mm->weights.dec.token_embd) + ggml_nbytes(mm->weights.dec.output_norm);
      for (const auto& l : mm->weights.dec.layers) {
        for (const ggml_tensor* t :
             {l.attn_norm, l.ffn_norm, l.wq, l.wk, l.wv, l.wo, l.q_norm, l.k_norm, l.ffn_gate_up, l.ffn_down}) {
          m.decoder_bytes += ggml_nbytes(t);
        }
      }
    }
    return m;
  }();
  return q;
}

// Matrix work of one chunk: the stem, the layers (projections, feed-forward, attention) and the
// adaptor.
double mb_chunk_gflop(const transcribe::moss::Hparams& hp) {
  const double M = hp.enc_n_mels, d = hp.enc_d_model, f = hp.enc_ffn_dim, H = hp.hidden;
  const double T = hp.enc_max_positions, F = 2 * T, A = T / hp.merge;
  const double stem = F * 3 * M * d + T * 3 * d * d;
  const double layers = hp.enc_n_layers * (T * (4 * d * d + 2 * d * f) + 2 * T * T * d);
  const double adaptor = A * (hp.adaptor_input_dim * H + H * H);
  return 2.0 * (stem + layers + adaptor) / 1e9;
}

// Args: audio seconds, 1 for one thread (0: every core).
void BM_Moss(benchmark::State& state) {
  namespace et = velto::engine_testing;
  MbModel& q = mb_model();
  et::SpeechLmBenchCase c;
  if (!et::open_speech_lm_case(state, q.model.get(), static_cast<int>(state.range(0)), state.range(1) != 0, &c)) return;
  const auto* s = static_cast<const transcribe::moss::MossSession*>(c.session.get());
  const auto* m = static_cast<const transcribe::moss::MossModel*>(q.model.get());
  const transcribe::moss::Hparams& hp = m->hparams;
  et::SpeechLmRunTimes t;
  // Beside each step, a read of as many bytes of the model's resident weights, packed ones first.
  const et::StepWeights step_weights{
      .spans = {et::buffer_span(m->packed.buffer.get()), et::buffer_span(m->weights_buffer.get())},
      .bytes = q.decoder_bytes};
  if (!et::time_speech_lm_runs(state, c, s, step_weights, &t)) return;
  const double peak_rss = et::peak_rss_mib();
  const int64_t L = transcribe::moss::chunk_samples(hp);
  const auto chunks = static_cast<double>((static_cast<int64_t>(c.audio.size()) + L - 1) / L);
  const double n = static_cast<double>(state.iterations());
  const double peak = et::sgemm_peak_gflops(c.threads);
  const double chunk_s = t.encode_s / n / chunks;
  std::vector<int32_t> prompt, positions;
  transcribe::moss::build_prompt(hp, transcribe::moss::audio_tokens_for_samples(static_cast<int64_t>(c.audio.size()), hp),
                                 &prompt, &positions, nullptr);
  const et::CausalDecoderSize dec{.n_layers = static_cast<double>(hp.dec_n_layers),
                                  .hidden = static_cast<double>(hp.hidden),
                                  .n_heads = static_cast<double>(hp.dec_n_heads),
                                  .n_kv_heads = static_cast<double>(hp.dec_n_kv_heads),
                                  .head_dim = static_cast<double>(hp.head_dim),
                                  .intermediate = static_cast<double>(hp.intermediate),
                                  .vocab = static_cast<double>(hp.vocab_size)};
  state.counters["chunks"] = chunks;
  state.counters["prompt_tokens"] = static_cast<double>(prompt.size());
  state.counters["mel_ms"] = t.mel_s / n * 1e3;
  state.counters["chunk_encoder_ms"] = chunk_s * 1e3;
  state.counters["encoder_of_matmul_peak"] = mb_chunk_gflop(hp) / chunk_s / peak;
  et::speech_lm_decode_counters(state, c, t,
                                {.peak_rss_mib = peak_rss,
                                 .matmul_peak = peak,
                                 .weight_bytes = q.weight_bytes,
                                 .decoder_bytes = q.decoder_bytes,
                                 .kv_mib = et::buffer_mib(s->kv.buffer.get())},
                                et::causal_prefill_gflop(dec, static_cast<double>(prompt.size())));
}

BENCHMARK(BM_Moss)->Args({30, 0})->Args({180, 0})->Args({30, 1})->Args({180, 1})->Iterations(1)->Unit(
    benchmark::kMillisecond);

}  // namespace
