// Real-time factor and peak memory of a random-weight granite CTC model of about 470 M
// parameters (16 blocks of width 1024, F16 matrices), on 10 s and 60 s of audio, with one thread
// and with every core, against the measured matrix peak and the weights plus 256 MiB.

#include <ggml-backend.h>

#include "engine/models/granite5_ctc/granite5_ctc_test_model.h"
#include "engine/models/granite5_ctc/model.h"
#include "engine/testing/transcribe_bench.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::Granite5CtcSpec;

struct GraniteRealSize {
  velto::testing_support::TempDir dir;
  transcribe_model_ptr model;
  GraniteRealSize() {
    Granite5CtcSpec s;
    s.n_layers = 16;
    s.hidden = 1024;
    s.n_heads = 8;
    s.head_dim = 128;
    s.intermediate = 4096;
    s.num_mels = 80;
    s.conv_kernel = 15;
    s.conv_expansion = 2;
    s.context_size = 200;
    s.max_pos_emb = 512;
    s.self_cond_layer = 8;
    s.subsample_layers = {4};
    s.large_type = GGML_TYPE_F16;
    const auto path = dir.path() / "granite-ctc.gguf";
    bool written = false;
    {
      GgufBuilder b;
      velto::engine_testing::fill_granite5_ctc_model(b, s);
      written = b.write(path);
    }
    transcribe_model* loaded = nullptr;
    if (written) transcribe_model_load_file(path.c_str(), nullptr, &loaded);
    model.reset(loaded);
    velto::engine_testing::reset_peak_rss();
  }
};

// Matrix work per stacked frame and block: both feed-forwards, the attention projections, the
// two pointwise convolutions, and the block-local attention over context_size keys.
double granite_encoder_gflop(const transcribe::granite5_ctc::Granite5CtcHParams& hp, int64_t samples) {
  const double d = hp.hidden, f = hp.intermediate, qk = double(hp.n_heads) * hp.head_dim,
               c = double(hp.conv_channels());
  const double frames = static_cast<double>(samples / hp.hop_length) / 2.0;
  const double per_frame = 2.0 * (4.0 * d * f + 4.0 * d * qk + 3.0 * d * c + 3.0 * hp.context_size * qk);
  return per_frame * frames * hp.n_layers / 1e9;  // frames after a halving block counted at full length
}

GraniteRealSize& granite_model() {
  static GraniteRealSize m;
  return m;
}

void BM_GraniteCtcTranscribe(benchmark::State& state) {
  const auto* m = static_cast<const transcribe::granite5_ctc::Granite5CtcModel*>(granite_model().model.get());
  const double weights_mib =
      m == nullptr ? 0.0 : static_cast<double>(ggml_backend_buffer_get_size(m->weights_buffer.get())) / (1 << 20);
  velto::engine_testing::transcribe_benchmark(state, m, weights_mib, [m](int64_t samples) {
    return granite_encoder_gflop(m->hparams, samples);
  });
}

// Args: audio seconds, 1 = one thread / 0 = every core.
BENCHMARK(BM_GraniteCtcTranscribe)
    ->Args({10, 1})
    ->Args({10, 0})
    ->Args({60, 1})
    ->Args({60, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
