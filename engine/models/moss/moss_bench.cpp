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

double mb_prefill_gflop(const transcribe::moss::Hparams& hp, double T) {
  const double H = hp.hidden, hd = hp.head_dim, I = hp.intermediate;
  const double q = hd * hp.dec_n_heads, kv = hd * hp.dec_n_kv_heads;
  const double per_token = hp.dec_n_layers * (H * q + 2 * H * kv + q * H + 3 * H * I);
  return 2.0 * (T * per_token + hp.dec_n_layers * T * T * q + H * hp.vocab_size) / 1e9;
}

// Args: audio seconds, 1 for one thread (0: every core).
void BM_Moss(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int threads = state.range(1) != 0 ? 1 : velto::engine_testing::bench_all_threads();
  MbModel& q = mb_model();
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
  const auto* s = static_cast<const transcribe::moss::MossSession*>(session);
  const auto* m = static_cast<const transcribe::moss::MossModel*>(q.model.get());
  const transcribe::moss::Hparams& hp = m->hparams;
  double mel_s = 0, encode_s = 0, prefill_s = 0, step_s = 0, total_s = 0;
  int64_t steps = 0;
  for (auto _ : state) {
    const int64_t t0 = transcribe::now_us();
    const transcribe_status st = transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
    total_s += (transcribe::now_us() - t0) / 1e6;
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED && st != TRANSCRIBE_ERR_OUTPUT_REPETITION) {
      state.SkipWithError("run failed");
      return;
    }
    mel_s += s->mel_us / 1e6;
    encode_s += s->encode_us / 1e6;
    prefill_s += s->prefill_us / 1e6;
    step_s += s->steps_us / 1e6;
    steps += s->steps;
  }
  const double peak_rss = velto::engine_testing::peak_rss_mib();
  const int64_t L = transcribe::moss::chunk_samples(hp);
  const auto chunks = static_cast<double>((static_cast<int64_t>(audio.size()) + L - 1) / L);
  const double n = static_cast<double>(state.iterations());
  const double peak = velto::engine_testing::sgemm_peak_gflops(threads);
  const double per_token = step_s / static_cast<double>(std::max<int64_t>(steps, 1));
  const double chunk_s = encode_s / n / chunks;
  std::vector<int32_t> prompt, positions;
  transcribe::moss::build_prompt(hp, transcribe::moss::audio_tokens_for_samples(static_cast<int64_t>(audio.size()), hp),
                                 &prompt, &positions, nullptr);
  const double kv_mib = velto::engine_testing::buffer_mib(s->kv.buffer.get());
  state.counters["threads"] = threads;
  state.counters["chunks"] = chunks;
  state.counters["prompt_tokens"] = static_cast<double>(prompt.size());
  state.counters["mel_ms"] = mel_s / n * 1e3;
  state.counters["chunk_encoder_ms"] = chunk_s * 1e3;
  state.counters["prefill_ms"] = prefill_s / n * 1e3;
  state.counters["ms_per_token"] = per_token * 1e3;
  state.counters["tokens"] = static_cast<double>(steps) / n;
  state.counters["rtf"] = total_s / n / seconds;
  state.counters["encoder_of_matmul_peak"] = mb_chunk_gflop(hp) / chunk_s / peak;
  state.counters["prefill_of_matmul_peak"] =
      mb_prefill_gflop(hp, static_cast<double>(prompt.size())) * n / prefill_s / peak;
  state.counters["step_over_weight_read"] = per_token / velto::engine_testing::one_read_seconds(q.decoder_bytes);
  state.counters["weights_mib"] = q.weight_bytes / 1048576.0;
  state.counters["peak_rss_mib"] = peak_rss;
  state.counters["peak_over_budget"] = peak_rss / (q.weight_bytes / 1048576.0 + kv_mib + 512.0);
}

BENCHMARK(BM_Moss)->Args({30, 0})->Args({180, 0})->Args({30, 1})->Args({180, 1})->Iterations(1)->Unit(
    benchmark::kMillisecond);

}  // namespace
