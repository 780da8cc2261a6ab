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

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::GigaamSpec;

GigaamSpec real_size_spec() {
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
  return s;
}

// Matrix-product work of the encoder for `frames` encoder frames: per block the two
// feed-forwards, the four attention projections, the two pointwise convolutions, and the
// attention's two products over all frames.
double encoder_gflop(const transcribe::gigaam::GigaamHParams& hp, int64_t frames) {
  const double d = hp.d_model, f = hp.d_ff, T = static_cast<double>(frames);
  const double per_frame = 2.0 * (4.0 * d * f + 4.0 * d * d + 3.0 * d * d + 2.0 * T * d);
  return per_frame * T * hp.n_layers / 1e9;
}

const transcribe::gigaam::GigaamModel* shared_model() {
  static const transcribe_model_ptr m = velto::engine_testing::write_bench_model(
      [](GgufBuilder& b) { velto::engine_testing::fill_gigaam_model(b, real_size_spec()); }, "gigaam-v3.gguf");
  return static_cast<const transcribe::gigaam::GigaamModel*>(m.get());
}

void BM_Transcribe(benchmark::State& state) {
  const auto* m = shared_model();
  const double weights_mib = m == nullptr ? 0.0 : velto::engine_testing::buffer_mib(m->weights_buffer.get());
  velto::engine_testing::transcribe_benchmark(state, m, weights_mib, [m](int64_t samples) {
    const int64_t frames = (samples - m->hparams.win_length) / m->hparams.hop_length + 1;
    return encoder_gflop(m->hparams, (frames - 1) / 4 + 1);
  });
}

BENCHMARK(BM_Transcribe)->Apply(velto::engine_testing::offline_bench_cases);

}  // namespace
