// Voxtral at the catalogue's Mini 3B size with random weights in Q8_0: a 32-layer window
// encoder of width 1280 over 3000-frame windows (1500 encoder positions, 375 audio tokens a
// window), a decoder of 30 layers of width 3072 (32 / 8 heads of 128, feed-forward 8192,
// 131,072 tokens: about 3 billion parameters), on 30 s and 3 min of audio with one thread and
// with every core. One window's encoder and the prefill are set against the F32 matrix peak
// measured in the same run, a decode step against one read of the decoder's weights (at most
// 1.5), and the peak memory against the weights, the KV cache and 512 MiB (at most 1). The
// model file is written under the system's temporary folder and deleted afterwards.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/core/session_compute.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/voxtral/model.h"
#include "engine/models/voxtral/voxtral_test_model.h"
#include "engine/testing/bench_support.h"
#include "engine/testing/bench_support_sgemm.h"
#include "engine/testing/speech_lm_bench.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::VoxtralSpec;

struct VbModel {
  velto::testing_support::TempDir dir;
  transcribe_model_ptr model;
  size_t weight_bytes = 0;
  size_t decoder_bytes = 0;  // what one decode step reads: every layer, the norm and the head
};

VoxtralSpec vb_spec() {
  VoxtralSpec s;
  s.enc_layers = 32;
  s.d_model = 1280;
  s.enc_heads = 20;
  s.enc_ffn = 5120;
  s.num_mels = 128;
  s.window_samples = 480000;
  s.downsample = 4;
  s.dec_layers = 30;
  s.hidden = 3072;
  s.dec_heads = 32;
  s.dec_kv_heads = 8;
  s.head_dim = 128;
  s.intermediate = 8192;
  s.max_positions = 32768;
  s.matrix_type = GGML_TYPE_Q8_0;
  // At this width the random layers would drown the programmed answer's one-dimension margins:
  // quieter layers keep it, and its last word repeats until the repetition guard stops it (some
  // 65 steps), so every run decodes about as long.
  s.layer_gain = 0.05f;
  s.ending = "loop";
  s.extra_pieces = 131072 - static_cast<uint32_t>(velto::engine_testing::voxtral_test_pieces().size());
  return s;
}

VbModel& vb_model() {
  static std::unique_ptr<VbModel> model;
  if (model != nullptr) return *model;
  model = std::make_unique<VbModel>();
  VbModel& q = *model;
  const auto path = q.dir.path() / "voxtral-mini.gguf";
  bool written = false;
  {
    GgufBuilder b;
    velto::engine_testing::fill_voxtral_model(b, vb_spec());
    written = b.write(path);
  }
  transcribe_model* loaded = nullptr;
  if (written) transcribe_model_load_file(path.c_str(), nullptr, &loaded);
  std::filesystem::remove(path);  // the weights are in memory now
  q.model.reset(loaded);
  if (q.model != nullptr) {
    const auto* m = static_cast<const transcribe::voxtral::VoxtralModel*>(q.model.get());
    q.weight_bytes = ggml_backend_buffer_get_size(m->weights_buffer.get()) +
                     (m->packed.buffer != nullptr ? ggml_backend_buffer_get_size(m->packed.buffer.get()) : 0);
    q.decoder_bytes = ggml_nbytes(m->weights.dec.head) + ggml_nbytes(m->weights.dec.output_norm);
    for (const auto& l : m->weights.dec.layers) {
      for (const ggml_tensor* t : {l.attn_norm, l.ffn_norm, l.wq, l.wk, l.wv, l.wo, l.ffn_gate_up, l.ffn_down}) {
        q.decoder_bytes += ggml_nbytes(t);
      }
    }
  }
  return q;
}

// Matrix work of one window: the stem, the layers (projections, feed-forward, attention) and
// the projector.
double vb_window_gflop(const transcribe::voxtral::VoxtralHParams& hp) {
  const double M = hp.enc_num_mel_bins, d = hp.enc_d_model, f = hp.enc_ffn_dim;
  const double T = hp.enc_max_source_positions, F = 2 * T, E = hp.dec_hidden_size;
  const double A = T / hp.downsample_factor;
  const double stem = F * 3 * M * d + T * 3 * d * d;
  const double layers = hp.enc_n_layers * (T * (4 * d * d + 2 * d * f) + 2 * T * T * d);
  const double projector = A * (hp.proj_input_dim * E + E * E);
  return 2.0 * (stem + layers + projector) / 1e9;
}

// Args: audio seconds, 1 for one thread (0: every core).
void BM_Voxtral(benchmark::State& state) {
  namespace et = velto::engine_testing;
  VbModel& q = vb_model();
  et::SpeechLmBenchCase c;
  if (!et::open_speech_lm_case(state, q.model.get(), static_cast<int>(state.range(0)), state.range(1) != 0, &c)) return;
  const auto* s = static_cast<const transcribe::voxtral::VoxtralSession*>(c.session.get());
  const auto* m = static_cast<const transcribe::voxtral::VoxtralModel*>(q.model.get());
  et::SpeechLmRunTimes t;
  // Beside each step, a read of as many bytes of the model's resident weights, packed ones first.
  const et::StepWeights step_weights{
      .spans = {et::buffer_span(m->packed.buffer.get()), et::buffer_span(m->weights_buffer.get())},
      .bytes = q.decoder_bytes};
  if (!et::time_speech_lm_runs(state, c, s, step_weights, &t)) return;
  const double peak_rss = et::peak_rss_mib();
  const transcribe::voxtral::VoxtralHParams& hp = m->hparams;
  const int32_t windows = transcribe::voxtral::window_count(hp, static_cast<int64_t>(c.audio.size()));
  const double n = static_cast<double>(state.iterations());
  const double peak = et::sgemm_peak_gflops(c.threads);
  const double window_s = t.encode_s / n / windows;
  const double prompt = static_cast<double>(windows) * transcribe::voxtral::window_tokens(hp) + 5;
  state.counters["windows"] = windows;
  state.counters["mel_ms"] = t.mel_s / n * 1e3;
  state.counters["window_encoder_ms"] = window_s * 1e3;
  state.counters["encoder_of_matmul_peak"] = vb_window_gflop(hp) / window_s / peak;
  et::speech_lm_decode_counters(state, c, t,
                                {.peak_rss_mib = peak_rss,
                                 .matmul_peak = peak,
                                 .weight_bytes = q.weight_bytes,
                                 .decoder_bytes = q.decoder_bytes,
                                 .kv_mib = et::buffer_mib(s->kv.buffer.get())},
                                et::causal_prefill_gflop(et::dec_size(hp), prompt));
}

BENCHMARK(BM_Voxtral)
    ->Args({30, 0})
    ->Args({180, 0})
    ->Args({30, 1})
    ->Args({180, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
