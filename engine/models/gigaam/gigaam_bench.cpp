// Real-time factor and peak memory of a random-weight gigaam RNN-T model at the v3 size (16
// blocks of width 768), on 10 s and 60 s of audio, with one thread and with every core. Audio
// beyond the model's 25 s window is still transcribed (after a warning), so 60 s runs too.
// Two ratios put the numbers in scale: the encoder's matrix throughput against an F32 matrix
// product measured in the same run with the same threads, and the peak resident memory against
// the weights plus 256 MiB.

#include <string>

#include <ggml-backend.h>

#include "engine/models/gigaam/gigaam_test_model.h"
#include "engine/models/gigaam/model.h"
#include "engine/testing/transcribe_bench.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::GigaamSpec;

struct RealSizeModel {
  velto::testing_support::TempDir dir;
  transcribe_model_ptr model;
  RealSizeModel() {
    GigaamSpec s;
    s.head = "rnnt";
    s.n_layers = 16;
    s.d_model = 768;
    s.n_heads = 16;
    s.d_ff = 3072;
    s.conv_kernel = 5;
    s.subs_kernel = 5;
    s.n_mels = 64;
    s.pred_hidden = 320;
    s.joint_hidden = 320;
    s.large_type = GGML_TYPE_F16;
    for (int i = 0; i < 1024 - 6; ++i) s.pieces.push_back("v" + std::to_string(i));
    const auto path = dir.path() / "gigaam-v3.gguf";
    bool written = false;
    {
      GgufBuilder b;
      velto::engine_testing::fill_gigaam_model(b, s);
      written = b.write(path);
    }
    transcribe_model* loaded = nullptr;
    if (written) transcribe_model_load_file(path.c_str(), nullptr, &loaded);
    model.reset(loaded);
    // Writing the random model needs far more memory than using it: start the peak afresh.
    velto::engine_testing::reset_peak_rss();
  }
};

// Matrix-product work of the encoder for `frames` encoder frames: per block the two
// feed-forwards, the four attention projections, the two pointwise convolutions, and the
// attention's two products over all frames.
double encoder_gflop(const transcribe::gigaam::GigaamHParams& hp, int64_t frames) {
  const double d = hp.d_model, f = hp.d_ff, T = static_cast<double>(frames);
  const double per_frame = 2.0 * (4.0 * d * f + 4.0 * d * d + 3.0 * d * d + 2.0 * T * d);
  return per_frame * T * hp.n_layers / 1e9;
}

RealSizeModel& shared_model() {
  static RealSizeModel m;
  return m;
}

void BM_Transcribe(benchmark::State& state) {
  const auto* m = static_cast<const transcribe::gigaam::GigaamModel*>(shared_model().model.get());
  const double weights_mib =
      m == nullptr ? 0.0 : static_cast<double>(ggml_backend_buffer_get_size(m->weights_buffer.get())) / (1 << 20);
  velto::engine_testing::transcribe_benchmark(state, m, weights_mib, [m](int64_t samples) {
    const int64_t frames = (samples - m->hparams.win_length) / m->hparams.hop_length + 1;
    return encoder_gflop(m->hparams, (frames - 1) / 4 + 1);
  });
}

// Args: audio seconds, 1 = one thread / 0 = every core.
BENCHMARK(BM_Transcribe)->Args({10, 1})->Args({10, 0})->Args({60, 1})->Args({60, 0})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
