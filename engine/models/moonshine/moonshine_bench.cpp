// Real-time factor, time per decoded token and peak memory of a random-weight moonshine model at
// the size of moonshine base (8 + 8 layers of width 416), on 5 s and 20 s of audio, with one
// thread and with every core. A decode step is set against one read of the decoder's weights
// and the peak memory against weights, caches and 256 MiB, both measured in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/moonshine/model.h"
#include "engine/models/moonshine/moonshine_test_model.h"
#include "engine/testing/bench_support.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::MoonshineSpec;

struct BaseSizeModel {
  velto::testing_support::TempDir dir;
  transcribe_model_ptr model;
  size_t weight_bytes = 0;
  // What one decode step reads: the decoder layers and the tied head. The cross keys' and
  // values' projections are not among them: they run once per utterance, into the cache.
  size_t decoder_bytes = 0;
  double one_read_s = 0;  // one read of decoder_bytes, the best of a few
  BaseSizeModel() {
    MoonshineSpec s;
    s.enc_layers = 8;
    s.dec_layers = 8;
    s.d_model = 416;
    s.n_heads = 8;
    s.enc_ffn = 1664;
    s.dec_ffn = 1664;
    s.stem_middle = 832;
    s.max_positions = 194;
    s.large_type = GGML_TYPE_F16;
    for (int i = 0; i < 32768 - 15; ++i) s.pieces.push_back("v" + std::to_string(i));
    const auto path = dir.path() / "moonshine-base.gguf";
    bool written = false;
    {
      GgufBuilder b;
      velto::engine_testing::fill_moonshine_model(b, s);
      written = b.write(path);
    }
    transcribe_model* loaded = nullptr;
    if (written) transcribe_model_load_file(path.c_str(), nullptr, &loaded);
    model.reset(loaded);
    if (model != nullptr) {
      const auto* m = static_cast<const transcribe::moonshine::MoonshineModel*>(model.get());
      weight_bytes = ggml_backend_buffer_get_size(m->weights_buffer.get());
      decoder_bytes = ggml_nbytes(m->weights.token_embd) + ggml_nbytes(m->weights.dec_final_norm);
      for (const auto& l : m->weights.dec_layers) {
        for (const ggml_tensor* t : {l.norm_self, l.self_q, l.self_k, l.self_v, l.self_out, l.norm_cross, l.cross_q,
                                     l.cross_out, l.norm_ffn, l.fc1, l.fc1_bias, l.fc2,
                                     l.fc2_bias}) {
          decoder_bytes += ggml_nbytes(t);
        }
      }
      // Measured once for every case: the cases' ratios then differ only by their own times.
      one_read_s = velto::engine_testing::one_read_seconds(decoder_bytes);
    }
  }
};

BaseSizeModel& shared_model() {
  static BaseSizeModel m;
  return m;
}

void BM_Transcribe(benchmark::State& state) {
  BaseSizeModel& shared = shared_model();
  if (shared.model == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  // Each case's own peak: the model writer's and the earlier cases' are not its.
  velto::engine_testing::reset_peak_rss();
  const int seconds = static_cast<int>(state.range(0));
  const int threads = state.range(1) == 0 ? velto::engine_testing::bench_all_threads() : 1;
  std::vector<float> audio(static_cast<size_t>(seconds) * 16000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * static_cast<float>(std::sin(0.05 * i));
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  transcribe_session_init(shared.model.get(), &sp, &session);
  const transcribe_session_ptr session_owner(session);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  double total = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &rp);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const auto* s = static_cast<const transcribe::moonshine::MoonshineSession*>(session);
  const int32_t steps = std::max(s->kv.n_past, 1);
  const double per_token = static_cast<double>(s->decode_us) / 1e6 / steps;
  const double cache_mib = s->kv.buffer != nullptr ? ggml_backend_buffer_get_size(s->kv.buffer.get()) / 1048576.0 : 0;
  const double budget_mib = shared.weight_bytes / 1048576.0 + cache_mib + 256.0;
  const double peak_mib = velto::engine_testing::peak_rss_mib();
  state.counters["rtf"] = total / state.iterations() / seconds;
  state.counters["threads"] = threads;
  state.counters["decode_steps"] = steps;
  state.counters["ms_per_token"] = per_token * 1e3;
  // At most 1.5 is the aim: a step should cost little more than reading the decoder once.
  state.counters["step_over_weight_read"] = per_token / shared.one_read_s;
  state.counters["weight_read_ms"] = shared.one_read_s * 1e3;
  state.counters["peak_rss_mib"] = peak_mib;
  // At most 1 is the aim: nothing beyond the weights, the caches and 256 MiB of work space.
  state.counters["peak_over_budget"] = peak_mib / budget_mib;
}

// Args: audio seconds, 1 = one thread / 0 = every core.
BENCHMARK(BM_Transcribe)->Args({5, 1})->Args({5, 0})->Args({20, 1})->Args({20, 0})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
