// A random-weight canary model at the size of the 1-billion-parameter model (32 encoder layers of
// width 1024, 4 decoder layers of width 1024, a 16 Ki vocabulary) on 10 s and 60 s of audio, with
// one thread and with every core, and a cohere file of the same encoder and decoder (over the test
// vocabulary) through cohere's own load and run: real-time factor, encoder and decoding times, and
// yardsticks measured in the same run:
//   enc_of_peak    encoder FLOP rate / the CPU back end's F32 matrix-product peak (aim: >= 0.4)
//   step_of_read   time per decoded token / one read of the decoder's weights at the measured
//                  memory bandwidth (aim: <= 1.5)
//   mem_of_budget  peak resident memory / (weights + caches + 256 MiB) (aim: <= 1); the weights
//                  count the load's folded batch norms too
// VELTO_BENCH_ENCODER_LAYERS overrides the encoder depth for a quicker look.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/canary/canary_test_model.h"
#include "engine/models/canary/model.h"
#include "engine/testing/bench_support.h"
#include "engine/testing/bench_support_sgemm.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::CanarySpec;
using velto::engine_testing::CohereSpec;
using velto::engine_testing::GgufBuilder;

uint32_t bench_encoder_layers() {
  if (const char* v = std::getenv("VELTO_BENCH_ENCODER_LAYERS"); v != nullptr && std::atoi(v) > 0) {
    return static_cast<uint32_t>(std::atoi(v));
  }
  return 32;
}

// The encoder and decoder sizes canary's and cohere's specs share (the 1B shape, F16 weights).
template <typename Spec>
Spec billion_sizes() {
  Spec s;
  s.enc_layers = bench_encoder_layers();
  s.d_enc = 1024;
  s.enc_heads = 8;
  s.enc_ff = 4096;
  s.conv_kernel = 9;
  s.channels = 256;
  s.dec_layers = 4;
  s.d_dec = 1024;
  s.dec_heads = 8;
  s.dec_ff = 4096;
  s.large_type = GGML_TYPE_F16;
  return s;
}

CanarySpec billion_spec() {
  auto s = billion_sizes<CanarySpec>();
  s.max_position = 1024;
  s.extra_pieces = 16384 - 33;
  return s;
}

// Cohere's encoder and decoder at the same size; its tied head spans the test vocabulary.
CohereSpec billion_cohere_spec() {
  auto s = billion_sizes<CohereSpec>();
  s.max_seq_len = 1024;
  return s;
}

struct BillionModel {
  velto::testing_support::TempDir dir;
  transcribe_model_ptr model;
  uint32_t enc_layers = 0, d_enc = 0;
  template <typename Spec>
  BillionModel(const Spec& spec, void (*fill)(GgufBuilder&, const Spec&, const std::filesystem::path&))
      : enc_layers(spec.enc_layers), d_enc(spec.d_enc) {
    const auto path = dir.path() / "billion.gguf";
    bool written = false;
    {
      GgufBuilder b;
      fill(b, spec, {});
      written = b.write(path);
    }
    transcribe_model* loaded = nullptr;
    if (written) transcribe_model_load_file(path.c_str(), nullptr, &loaded);
    model.reset(loaded);
    // The file holds what the model needs; drop it before the runs.
    std::filesystem::remove(path);
    velto::engine_testing::reset_peak_rss();
  }
};

// One model is loaded at a time: the peak memory of a cohere case must not count the canary
// model a case before it loaded.
std::unique_ptr<BillionModel> loaded_billion;
bool loaded_is_cohere = false;

BillionModel& billion_canary() {
  if (loaded_billion == nullptr || loaded_is_cohere) {
    loaded_billion.reset();
    loaded_billion = std::make_unique<BillionModel>(billion_spec(), velto::engine_testing::fill_canary_model);
    loaded_is_cohere = false;
  }
  return *loaded_billion;
}

BillionModel& billion_cohere() {
  if (loaded_billion == nullptr || !loaded_is_cohere) {
    loaded_billion.reset();
    loaded_billion = std::make_unique<BillionModel>(billion_cohere_spec(), velto::engine_testing::fill_cohere_model);
    loaded_is_cohere = true;
  }
  return *loaded_billion;
}

// Bytes per second of reading a buffer of `bytes` once (the best of three passes).
double read_bandwidth(size_t bytes) {
  std::vector<float> buffer(bytes / sizeof(float), 1.0f);
  double best = 1e30;
  volatile float sink = 0.0f;
  for (int pass = 0; pass < 3; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    float acc = 0.0f;
    for (size_t i = 0; i < buffer.size(); i += 16) acc += buffer[i];  // one load per cache line
    sink = sink + acc;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return static_cast<double>(bytes) / best;
}

size_t decoder_weight_bytes(const transcribe::canary::EncDecNetwork& net) {
  size_t bytes = ggml_nbytes(net.head_w) + (net.head_b != nullptr ? ggml_nbytes(net.head_b) : 0);
  for (const auto& l : net.layers) {
    for (ggml_tensor* t : {l.self_q_w, l.self_k_w, l.self_v_w, l.self_o_w, l.cross_q_w, l.cross_o_w, l.ffn_up_w,
                           l.ffn_down_w}) {
      bytes += ggml_nbytes(t);
    }
  }
  return bytes;
}

void enc_dec_bench(benchmark::State& state, BillionModel& bm) {
  const auto* m = static_cast<const transcribe::canary::EncDecModel*>(bm.model.get());
  if (m == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  // Each case's own peak: the model writer's and the earlier cases' yardstick buffers are not its.
  velto::engine_testing::reset_peak_rss();
  const int seconds = static_cast<int>(state.range(0));
  const int threads = state.range(1) == 0 ? velto::engine_testing::bench_all_threads() : 1;
  std::vector<float> audio(static_cast<size_t>(seconds) * 16000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * static_cast<float>(std::sin(0.05 * i));
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  transcribe_session_init(bm.model.get(), &sp, &session);
  const transcribe_session_ptr owner(session);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  double total = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &rp);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // Read before the yardsticks below, whose probe buffers are no part of the model's memory.
  const double peak_rss = velto::engine_testing::peak_rss_mib();
  const auto* s = static_cast<const transcribe::canary::CanarySession*>(session);
  const double enc_s = s->encode_us / 1e6, dec_s = s->decode_us / 1e6;
  // Generated tokens: the self cache's filled rows past the prompt.
  const int tokens = std::max(1, s->kv.n_past - s->kv.n_past_prompt + 1);
  const double d = bm.d_enc, T = std::ceil(seconds * 100.0 / 8.0);
  const double enc_flops = bm.enc_layers * T * (2.0 * 24.0 * d * d + 4.0 * T * d);
  const double peak = velto::engine_testing::sgemm_peak_gflops(threads) * 1e9;
  const size_t dec_bytes = decoder_weight_bytes(m->net);
  const double per_token = dec_s / tokens;
  const auto buffer_mib = [](const ggml_backend_buffer_ptr& b) {
    return b ? static_cast<double>(ggml_backend_buffer_get_size(b.get())) / (1 << 20) : 0.0;
  };
  // The load's folded batch norms are weights the model holds as much as the file's own.
  const double folded_mib = buffer_mib(m->bn_buffer);
  const double weights_mib = buffer_mib(m->weights_buffer) + folded_mib;
  const double cache_mib = s->kv.buffer ? static_cast<double>(ggml_backend_buffer_get_size(s->kv.buffer.get())) / (1 << 20) : 0.0;
  state.counters["rtf"] = total / state.iterations() / seconds;
  state.counters["threads"] = threads;
  state.counters["encode_s"] = enc_s;
  state.counters["decode_s"] = dec_s;
  state.counters["tokens"] = tokens;
  state.counters["ms_per_token"] = per_token * 1e3;
  state.counters["enc_of_peak"] = enc_s > 0 ? enc_flops / enc_s / peak : 0.0;
  state.counters["step_of_read"] = per_token / (static_cast<double>(dec_bytes) / read_bandwidth(dec_bytes));
  state.counters["weights_mib"] = weights_mib;
  state.counters["folded_mib"] = folded_mib;
  state.counters["peak_rss_mib"] = peak_rss;
  state.counters["mem_of_budget"] = peak_rss / (weights_mib + cache_mib + 256.0);
}

void BM_CanaryTranscribe(benchmark::State& state) { enc_dec_bench(state, billion_canary()); }
void BM_CohereTranscribe(benchmark::State& state) { enc_dec_bench(state, billion_cohere()); }

// Args: audio seconds, 1 = one thread / 0 = every core. Each model resets the peak memory when it
// loads: filter one family per run for its memory figure.
BENCHMARK(BM_CanaryTranscribe)
    ->Args({10, 1})
    ->Args({10, 0})
    ->Args({60, 1})
    ->Args({60, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_CohereTranscribe)
    ->Args({10, 1})
    ->Args({10, 0})
    ->Args({60, 1})
    ->Args({60, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
