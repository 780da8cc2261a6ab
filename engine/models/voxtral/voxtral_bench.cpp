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

double vb_prefill_gflop(const transcribe::voxtral::VoxtralHParams& hp, double T) {
  const double H = hp.dec_hidden_size, hd = hp.dec_head_dim, I = hp.dec_intermediate_size;
  const double q = hd * hp.dec_n_heads, kv = hd * hp.dec_n_kv_heads;
  const double per_token = hp.dec_n_layers * (H * q + 2 * H * kv + q * H + 3 * H * I);
  return 2.0 * (T * per_token + hp.dec_n_layers * T * T * q + H * hp.dec_vocab_size) / 1e9;
}

// Args: audio seconds, 1 for one thread (0: every core).
void BM_Voxtral(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int threads = state.range(1) != 0 ? 1 : velto::engine_testing::bench_all_threads();
  VbModel& q = vb_model();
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
  const auto* s = static_cast<const transcribe::voxtral::VoxtralSession*>(session);
  const auto* m = static_cast<const transcribe::voxtral::VoxtralModel*>(q.model.get());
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
  const transcribe::voxtral::VoxtralHParams& hp = m->hparams;
  const int32_t windows = transcribe::voxtral::window_count(hp, static_cast<int64_t>(audio.size()));
  const double n = static_cast<double>(state.iterations());
  const double peak = velto::engine_testing::sgemm_peak_gflops(threads);
  const double per_token = step_s / static_cast<double>(std::max<int64_t>(steps, 1));
  const double window_s = encode_s / n / windows;
  const double prompt = static_cast<double>(windows) * transcribe::voxtral::window_tokens(hp) + 5;
  const double kv_mib = s->kv.buffer != nullptr ? ggml_backend_buffer_get_size(s->kv.buffer.get()) / 1048576.0 : 0;
  state.counters["threads"] = threads;
  state.counters["windows"] = windows;
  state.counters["mel_ms"] = mel_s / n * 1e3;
  state.counters["window_encoder_ms"] = window_s * 1e3;
  state.counters["prefill_ms"] = prefill_s / n * 1e3;
  state.counters["ms_per_token"] = per_token * 1e3;
  state.counters["tokens"] = static_cast<double>(steps) / n;
  state.counters["rtf"] = total_s / n / seconds;
  state.counters["encoder_of_matmul_peak"] = vb_window_gflop(hp) / window_s / peak;
  state.counters["prefill_of_matmul_peak"] = vb_prefill_gflop(hp, prompt) * n / prefill_s / peak;
  state.counters["step_over_weight_read"] = per_token / velto::engine_testing::one_read_seconds(q.decoder_bytes);
  state.counters["weights_mib"] = q.weight_bytes / 1048576.0;
  state.counters["peak_rss_mib"] = peak_rss;
  state.counters["peak_over_budget"] = peak_rss / (q.weight_bytes / 1048576.0 + kv_mib + 512.0);
}

BENCHMARK(BM_Voxtral)
    ->Args({30, 0})
    ->Args({180, 0})
    ->Args({30, 1})
    ->Args({180, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
