#pragma once
// One benchmark body for the offline families: real-time factor and peak memory of
// transcribe_run on a tone, with one thread or every core, and the two ratios that put them in
// scale (encoder matrix throughput against the fp32 matrix peak, OpenBLAS sgemm measured in the
// same run with the same threads; peak memory against the weights plus 256 MiB). Only benchmarks
// include this header (they link velto_engine_benchkit).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/include/transcribe_cpp.h"
#include "engine/testing/bench_support.h"
#include "engine/testing/bench_support_sgemm.h"

namespace velto::engine_testing {

// state.range(0): audio seconds; state.range(1): 1 for one thread, 0 for every core.
// `encoder_gflop` gives the encoder's matrix work for a clip of that many samples.
inline void transcribe_benchmark(benchmark::State& state, const transcribe_model* model, double weights_mib,
                                 const std::function<double(int64_t)>& encoder_gflop) {
  if (model == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  const int seconds = static_cast<int>(state.range(0));
  const int threads = state.range(1) == 0 ? bench_all_threads() : 1;
  std::vector<float> audio(static_cast<size_t>(seconds) * 16000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * static_cast<float>(std::sin(0.05 * i));
  // Each case's peak is its own: what an earlier, shorter or longer case left to the allocator
  // is handed back and the peak starts afresh before this case's session exists.
  reset_peak_rss();
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) {
    state.SkipWithError("no session");
    return;
  }
  const transcribe_session_ptr session_owner(session);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  double total = 0.0, encode_s = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &rp) != TRANSCRIBE_OK) {
      state.SkipWithError("run failed");
      return;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    encode_s += static_cast<double>(session->encode_us) / 1e6;
  }
  const double gflops = encoder_gflop(static_cast<int64_t>(audio.size())) * state.iterations() / encode_s;
  // Read before the sgemm below, whose matrices are no part of the run's memory.
  const double peak_mib = peak_rss_mib();
  const double matmul_peak = sgemm_peak_gflops(threads);
  state.counters["rtf"] = total / state.iterations() / seconds;
  state.counters["threads"] = threads;
  state.counters["encoder_gflops"] = gflops;
  state.counters["matmul_peak_gflops"] = matmul_peak;
  state.counters["encoder_of_matmul_peak"] = gflops / matmul_peak;
  state.counters["peak_rss_mib"] = peak_mib;
  state.counters["peak_of_weights_plus_256"] = peak_mib / (weights_mib + 256.0);
}

// The cases of the offline families' benchmarks: 10 s and 60 s of audio, each with one thread
// and with every core (the arguments transcribe_benchmark reads), once each.
inline void offline_bench_cases(benchmark::internal::Benchmark* b) {
  b->Args({10, 1})->Args({10, 0})->Args({60, 1})->Args({60, 0})->Iterations(1)->Unit(benchmark::kSecond);
}

}  // namespace velto::engine_testing
