// Real-time factor and peak memory of a random-weight parakeet model at the size of the
// recommended 0.6-billion-parameter TDT model (24 layers of width 1024), on 10 s and 60 s of
// audio, with one thread and with every core.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/parakeet/parakeet_test_model.h"
#include "engine/testing/bench_support.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::ParakeetSpec;

struct RealSizeModel {
  velto::testing_support::TempDir dir;
  transcribe_model_ptr model;
  RealSizeModel() {
    ParakeetSpec s;
    s.n_layers = 24;
    s.d_model = 1024;
    s.n_heads = 8;
    s.d_ff = 4096;
    s.conv_kernel = 9;
    s.channels = 256;
    s.n_mels = 128;
    s.pred_hidden = 640;
    s.pred_layers = 2;
    s.joint_hidden = 640;
    s.large_type = GGML_TYPE_F16;
    for (int i = 0; i < 1024 - 6; ++i) s.pieces.push_back("v" + std::to_string(i));
    const auto path = dir.path() / "parakeet-0.6b.gguf";
    bool written = false;
    {
      GgufBuilder b;
      velto::engine_testing::fill_parakeet_model(b, s);
      written = b.write(path);
    }
    transcribe_model* loaded = nullptr;
    if (written) transcribe_model_load_file(path.c_str(), nullptr, &loaded);
    model.reset(loaded);
    // Writing the random model needs far more memory than using it: start the peak afresh.
    velto::engine_testing::reset_peak_rss();
  }
};

RealSizeModel& shared_model() {
  static RealSizeModel m;
  return m;
}

void BM_Transcribe(benchmark::State& state) {
  const transcribe_model* model = shared_model().model.get();
  if (model == nullptr) {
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
  transcribe_session_init(model, &sp, &session);
  const transcribe_session_ptr session_owner(session);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  double total = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &rp);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["rtf"] = total / state.iterations() / seconds;
  state.counters["threads"] = threads;
  state.counters["peak_rss_mib"] = velto::engine_testing::peak_rss_mib();
}

// Args: audio seconds, 1 = one thread / 0 = every core.
BENCHMARK(BM_Transcribe)->Args({10, 1})->Args({10, 0})->Args({60, 1})->Args({60, 0})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
