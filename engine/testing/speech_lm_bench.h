#pragma once
// The body the speech-LM families' benchmarks share: a case of `seconds` of a tone on one thread
// or every core, its own session, the runs timed (each phase the best of a few runs), and the
// counters of the decoder's share (prompt pass against the fp32 matrix peak, each step against a
// read of the decoder's weights made right after it, peak memory against the weights, the cache
// and 512 MiB). Each family adds its encoder's counters. Only benchmarks include this header
// (they link velto_engine_benchkit).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/decoding/speech_lm.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/testing/bench_support.h"
#include "engine/testing/bench_support_sgemm.h"

namespace velto::engine_testing {

struct SpeechLmBenchCase {
  int seconds = 0;
  int threads = 1;
  std::vector<float> audio;
  transcribe_session_ptr session;
};

// Opens the case. The peak memory starts afresh first: the model writer's and the earlier cases'
// yardstick buffers are not this case's. False, with the case skipped, when the model did not load
// or no session opens.
inline bool open_speech_lm_case(benchmark::State& state, const transcribe_model* model, int seconds, bool one_thread,
                                SpeechLmBenchCase* c) {
  c->seconds = seconds;
  c->threads = one_thread ? 1 : bench_all_threads();
  if (model == nullptr) {
    state.SkipWithError("model did not load");
    return false;
  }
  reset_peak_rss();
  c->audio.resize(static_cast<size_t>(seconds) * 16000);
  for (size_t i = 0; i < c->audio.size(); ++i) c->audio[i] = 0.3f * static_cast<float>(std::sin(0.05 * i));
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = c->threads;
  transcribe_session* session = nullptr;
  if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) {
    state.SkipWithError("no session");
    return false;
  }
  c->session.reset(session);
  return true;
}

// Times summed over a case's iterations, in seconds, and each step of every run beside the read
// of the decoder's weights timed right after it.
struct SpeechLmRunTimes {
  double total_s = 0, mel_s = 0, encode_s = 0, prefill_s = 0, step_s = 0;
  int64_t steps = 0;
  std::vector<double> each_step_s, each_read_s;
};

// The decoder's weights as a step reads them: `bytes` of them, from `spans` in order.
struct StepWeights {
  std::vector<ByteSpan> spans;
  size_t bytes = 0;
};

namespace speech_lm_bench_detail {

struct StepReads {
  const StepWeights* weights = nullptr;
  int threads = 1;
  std::vector<double> step_s, read_s;
};

inline StepReads*& step_reads() {
  static StepReads* reads = nullptr;
  return reads;
}

// The step observer: each step is set against a read of the model's own weights made right after
// it, on the pages it read, rather than against the best read of a fresh buffer. (On this host the
// same step's time also doubles for seconds to minutes at a time, most after heavy vector work,
// while such a read keeps its speed: the core slows, not the memory, and no yardstick here
// takes that out.)
inline void read_beside_step(int64_t step_us) {
  StepReads* r = step_reads();
  if (r == nullptr) return;
  r->step_s.push_back(static_cast<double>(step_us) / 1e6);
  r->read_s.push_back(read_spans_seconds(r->weights->spans, r->weights->bytes, r->threads));
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>((v.size() - 1) / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

}  // namespace speech_lm_bench_detail

// Runs per iteration, of which each phase keeps its shortest time: the host's other guests take
// the cores and the memory's bandwidth in bursts, and the matrix peak the prompt pass and the
// encoder are set against is the best of a few passes too (a step has the read beside it).
inline constexpr int kSpeechLmRunsPerIteration = 3;

// Runs the case kSpeechLmRunsPerIteration times per iteration and adds the shortest of what the
// family's session `s` (mel_us, encode_us, prefill_us) kept of each run, each step timed beside a
// read of `weights` (the step observer's). Random weights may stop a run on the budget or on a
// repetition, which still decoded; any other failure skips the case (false).
template <class Session>
bool time_speech_lm_runs(benchmark::State& state, const SpeechLmBenchCase& c, const Session* s,
                         const StepWeights& weights, SpeechLmRunTimes* t) {
  namespace detail = speech_lm_bench_detail;
  detail::StepReads reads{.weights = &weights, .threads = c.threads};
  detail::step_reads() = &reads;
  transcribe::speech_lm::set_step_observer(&detail::read_beside_step);
  struct Unobserve {
    ~Unobserve() {
      transcribe::speech_lm::set_step_observer(nullptr);
      detail::step_reads() = nullptr;
    }
  } unobserve;
  for (auto _ : state) {
    SpeechLmRunTimes best;
    for (int run = 0; run < kSpeechLmRunsPerIteration; ++run) {
      reads.step_s.clear();
      reads.read_s.clear();
      const auto t0 = std::chrono::steady_clock::now();
      const transcribe_status st =
          transcribe_run(c.session.get(), c.audio.data(), static_cast<int32_t>(c.audio.size()), nullptr);
      if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED && st != TRANSCRIBE_ERR_OUTPUT_REPETITION) {
        state.SkipWithError("run failed");
        return false;
      }
      // The reads beside the steps are no part of the run.
      double reads_s = 0, observed_s = 0;
      for (double r : reads.read_s) reads_s += r;
      for (double v : reads.step_s) observed_s += v;
      const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - reads_s;
      t->each_step_s.insert(t->each_step_s.end(), reads.step_s.begin(), reads.step_s.end());
      t->each_read_s.insert(t->each_read_s.end(), reads.read_s.begin(), reads.read_s.end());
      const auto shortest = [run](double* kept, double v) { *kept = run == 0 ? v : std::min(*kept, v); };
      shortest(&best.total_s, total);
      shortest(&best.mel_s, s->mel_us / 1e6);
      shortest(&best.encode_s, s->encode_us / 1e6);
      shortest(&best.prefill_s, s->prefill_us / 1e6);
      // The run whose steps went quickest gives the steps' time and count (the observer's: the
      // session's own count of the decode's time has the reads in it).
      const int64_t n_steps = static_cast<int64_t>(reads.step_s.size());
      if (n_steps > 0 && (best.steps == 0 || observed_s * best.steps < best.step_s * n_steps)) {
        best.step_s = observed_s;
        best.steps = n_steps;
      }
    }
    t->total_s += best.total_s;
    t->mel_s += best.mel_s;
    t->encode_s += best.encode_s;
    t->prefill_s += best.prefill_s;
    t->step_s += best.step_s;
    t->steps += best.steps;
  }
  return true;
}

// The matrix work (GFLOP) of a causal decoder's prompt pass over T tokens with the head on its
// last row.
struct CausalDecoderSize {
  double n_layers, hidden, n_heads, n_kv_heads, head_dim, intermediate, vocab;
};
inline double causal_prefill_gflop(const CausalDecoderSize& d, double T) {
  const double q = d.head_dim * d.n_heads, kv = d.head_dim * d.n_kv_heads, H = d.hidden;
  const double per_token = d.n_layers * (H * q + 2 * H * kv + q * H + 3 * H * d.intermediate);
  return 2.0 * (T * per_token + d.n_layers * T * T * q + H * d.vocab) / 1e9;
}

// The size of a decoder whose hyper-parameters carry the dec_* fields.
template <class Hparams>
CausalDecoderSize dec_size(const Hparams& hp) {
  return {.n_layers = static_cast<double>(hp.dec_n_layers),
          .hidden = static_cast<double>(hp.dec_hidden_size),
          .n_heads = static_cast<double>(hp.dec_n_heads),
          .n_kv_heads = static_cast<double>(hp.dec_n_kv_heads),
          .head_dim = static_cast<double>(hp.dec_head_dim),
          .intermediate = static_cast<double>(hp.dec_intermediate_size),
          .vocab = static_cast<double>(hp.dec_vocab_size)};
}

// What the decoder's counters are measured against.
struct SpeechLmYardsticks {
  double peak_rss_mib = 0;  // read before the fp32 peak, whose matrices are no part of the run
  double matmul_peak = 0;   // sgemm_peak_gflops(threads)
  size_t weight_bytes = 0;
  size_t decoder_bytes = 0;  // what one decode step reads
  double kv_mib = 0;
};

// The counters of the decoder's share; `prefill_gflop` is the prompt pass's work of one run.
inline void speech_lm_decode_counters(benchmark::State& state, const SpeechLmBenchCase& c, const SpeechLmRunTimes& t,
                                      const SpeechLmYardsticks& y, double prefill_gflop) {
  const double n = static_cast<double>(state.iterations());
  const double per_token = t.step_s / static_cast<double>(std::max<int64_t>(t.steps, 1));
  state.counters["threads"] = c.threads;
  state.counters["rtf"] = t.total_s / n / c.seconds;
  state.counters["prefill_ms"] = t.prefill_s / n * 1e3;
  state.counters["ms_per_token"] = per_token * 1e3;
  state.counters["tokens"] = static_cast<double>(t.steps) / n;
  state.counters["prefill_of_matmul_peak"] = prefill_gflop * n / t.prefill_s / y.matmul_peak;
  // The goal is on the middle of the steps' ratios, each step against the read beside it; the
  // mean step against the run's best read of a fresh buffer is printed beside it.
  std::vector<double> ratios;
  for (size_t i = 0; i < t.each_step_s.size() && i < t.each_read_s.size(); ++i) {
    if (t.each_read_s[i] > 0) ratios.push_back(t.each_step_s[i] / t.each_read_s[i]);
  }
  state.counters["median_step_ms"] = speech_lm_bench_detail::median(t.each_step_s) * 1e3;
  state.counters["weight_read_ms"] = speech_lm_bench_detail::median(t.each_read_s) * 1e3;
  state.counters["step_over_weight_read"] = speech_lm_bench_detail::median(ratios);
  state.counters["mean_step_over_best_read"] = per_token / one_read_seconds(y.decoder_bytes, c.threads);
  state.counters["weights_mib"] = y.weight_bytes / 1048576.0;
  state.counters["peak_rss_mib"] = y.peak_rss_mib;
  state.counters["peak_over_budget"] = y.peak_rss_mib / (y.weight_bytes / 1048576.0 + y.kv_mib + 512.0);
}

}  // namespace velto::engine_testing
