// Encoder time for a 30 s window, time per decoded token and peak memory of random-weight
// whisper models at the sizes of whisper base (6 + 6 layers of width 512) and small (12 + 12 of
// 768), each from a GGUF file and from the same weights as a legacy file, with one thread and
// with every core. The encoder is set against the fp32 matrix peak (OpenBLAS sgemm), a decode step
// against one read of the decoder's weights and the peak memory against weights, caches and
// 256 MiB, all measured in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ggml-backend.h>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/whisper/model.h"
#include "engine/models/whisper/whisper_ext.h"
#include "engine/models/whisper/whisper_test_model.h"
#include "engine/testing/bench_support.h"
#include "engine/testing/bench_support_sgemm.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::WhisperSpec;

struct WhisperBenchModel {
  velto::testing_support::TempDir dir;
  transcribe_model_ptr model;
  size_t weight_bytes = 0;
  size_t decoder_bytes = 0;  // what one decode step reads: self-attention, ffn, norms, the tied head
  double encoder_flops = 0;  // one 30 s window
};

WhisperSpec whisper_bench_spec(int size) {
  WhisperSpec s = velto::engine_testing::legacy_compatible_spec();
  const bool small = size == 1;
  s.enc_layers = s.dec_layers = small ? 12 : 6;
  s.d_model = small ? 768 : 512;
  s.n_heads = small ? 12 : 8;
  s.ffn_dim = 4 * s.d_model;
  s.max_target_positions = 448;
  s.matrix_type = GGML_TYPE_F16;
  return s;
}

// size 0 base, 1 small; legacy: the same weights as a legacy file. One model at a time, so
// the peak memory holds only the model measured.
WhisperBenchModel& whisper_bench_model(int size, bool legacy) {
  static std::unique_ptr<WhisperBenchModel> slot;
  static int key = -1;
  if (slot != nullptr && key == size * 2 + (legacy ? 1 : 0)) return *slot;
  slot.reset();
  key = size * 2 + (legacy ? 1 : 0);
  slot = std::make_unique<WhisperBenchModel>();
  WhisperBenchModel& b = *slot;
  const WhisperSpec s = whisper_bench_spec(size);
  const std::string gguf = (b.dir.path() / "model.gguf").string(), bin = (b.dir.path() / "model.bin").string();
  bool written = false;
  {
    GgufBuilder builder;
    velto::engine_testing::fill_whisper_model(builder, s);
    written = builder.write(gguf);
  }
  if (written && legacy) {
    written = velto::engine_testing::write_legacy_whisper_file(gguf, bin, std::vector<float>(80 * 201, 0.01f));
    std::filesystem::remove(gguf);
  }
  transcribe_model* loaded = nullptr;
  if (written) transcribe_model_load_file((legacy ? bin : gguf).c_str(), nullptr, &loaded);
  b.model.reset(loaded);
  if (b.model != nullptr) {
    const auto* m = static_cast<const transcribe::whisper::WhisperModel*>(b.model.get());
    b.weight_bytes = ggml_backend_buffer_get_size(m->weights_buffer.get());
    for (ggml_tensor* t = ggml_get_first_tensor(m->weights_ctx.get()); t != nullptr;
         t = ggml_get_next_tensor(m->weights_ctx.get(), t)) {
      const std::string name = ggml_get_name(t);
      const bool cross_kv = name.find("cross_attn.k.") != std::string::npos ||
                            name.find("cross_attn.v.") != std::string::npos;
      if (name.rfind("dec.", 0) == 0 && !cross_kv && name != "dec.pos_emb.weight") b.decoder_bytes += ggml_nbytes(t);
    }
    const double T = 1500, d = s.d_model, f = s.ffn_dim, mels = s.n_mels;
    b.encoder_flops = 2 * 3 * mels * d * 3000 + 2 * 3 * d * d * T +
                      s.enc_layers * (2 * T * (4 * d * d + 2 * d * f) + 2 * 2 * T * T * d);
  }
  velto::engine_testing::reset_peak_rss();
  return b;
}

// Seconds for one pass over `bytes` of memory, the best of a few.
double whisper_bench_read_seconds(size_t bytes) {
  std::vector<char> src(bytes, 1), dst(bytes);
  double best = INFINITY;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void BM_WhisperTranscribe(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const bool legacy = state.range(1) != 0;
  const int threads = state.range(2) == 0 ? velto::engine_testing::bench_all_threads() : 1;
  WhisperBenchModel& shared = whisper_bench_model(size, legacy);
  if (shared.model == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  // Each case's own peak: the model writer's and the earlier cases' yardstick buffers are not its.
  velto::engine_testing::reset_peak_rss();
  std::vector<float> audio(10 * 16000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * static_cast<float>(std::sin(0.05 * i));
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  transcribe_session_init(shared.model.get(), &sp, &session);
  const transcribe_session_ptr session_owner(session);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature_inc = 0.0f;  // one attempt: the steps measured are the steps taken
  ext.logprob_thold = -INFINITY;
  rp.ext = &ext;
  for (auto _ : state) transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &rp);
  // Before the reference measurements below, whose buffers would count as the run's.
  const double peak_mib = velto::engine_testing::peak_rss_mib();
  const auto* s = static_cast<const transcribe::whisper::WhisperSession*>(session);
  // A decode step is what each token after the first costs: its graph and the host work on
  // its logits. The window's cross keys, the language detection and the prompt are counted
  // once per window, not per token.
  const transcribe::whisper::WhisperPerf& perf = s->perf;
  const int32_t steps = std::max(perf.steps, 1);
  const int64_t step_us = perf.step.build_us + perf.step.alloc_us + perf.step.compute_us + perf.step.tget_us +
                          perf.step_cpu.total_us();
  // One encoder pass per window: a run whose seek does not clear the clip at once encodes twice.
  const double encode_s = static_cast<double>(s->encode_us) / 1e6 / std::max(s->perf.chunks, 1);
  const double per_token = static_cast<double>(step_us) / 1e6 / steps;
  const double cache_mib = s->kv.buffer != nullptr ? ggml_backend_buffer_get_size(s->kv.buffer.get()) / 1048576.0 : 0;
  const double budget_mib = shared.weight_bytes / 1048576.0 + cache_mib + 256.0;
  state.counters["threads"] = threads;
  state.counters["encoder_ms"] = encode_s * 1e3;
  // At least 0.4 is the aim on every core.
  state.counters["encoder_over_matmul_peak"] = shared.encoder_flops / encode_s / 1e9 / velto::engine_testing::sgemm_peak_gflops(threads);
  state.counters["decode_steps"] = steps;
  state.counters["window_decode_ms"] = static_cast<double>(s->decode_us) / 1e3;
  state.counters["ms_per_token"] = per_token * 1e3;
  // At most 0.15 is the aim: the host's work on a step's logits (suppression, timestamp rules,
  // the pick and its log-probability), beside the graph.
  state.counters["host_ms_per_step"] = static_cast<double>(perf.step_cpu.total_us()) / 1e3 / steps;
  // At most 1.5 is the aim: a step should cost little more than reading the decoder once.
  state.counters["step_over_weight_read"] = per_token / whisper_bench_read_seconds(shared.decoder_bytes);
  state.counters["peak_rss_mib"] = peak_mib;
  // At most 1 is the aim: nothing beyond the weights, the caches and 256 MiB of work space.
  state.counters["peak_over_budget"] = peak_mib / budget_mib;
}

// Args: size (0 base, 1 small), file (0 GGUF, 1 legacy), 1 = one thread / 0 = every core.
BENCHMARK(BM_WhisperTranscribe)
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
