// Real-time factor and peak memory of a random-weight sensevoice model at the small size (50 + 20
// SAN-M layers of width 512, F16 matrices), on 10 s and 60 s of audio, with one thread and with
// every core, against the measured matrix peak and the weights plus 256 MiB.

#include <ggml-backend.h>

#include "engine/models/sensevoice/model.h"
#include "engine/models/sensevoice/sensevoice_test_model.h"
#include "engine/testing/transcribe_bench.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::SenseVoiceSpec;

struct SenseVoiceSmall {
  velto::testing_support::TempDir dir;
  transcribe_model_ptr model;
  SenseVoiceSmall() {
    SenseVoiceSpec s;
    s.n_blocks = 50;
    s.tp_blocks = 20;
    s.d_model = 512;
    s.n_heads = 4;
    s.d_ff = 2048;
    s.kernel = 11;
    s.num_mels = 80;
    s.lfr_m = 7;
    s.lfr_n = 6;
    s.large_type = GGML_TYPE_F16;
    const auto path = dir.path() / "sensevoice-small.gguf";
    bool written = false;
    {
      GgufBuilder b;
      velto::engine_testing::fill_sensevoice_model(b, s);
      written = b.write(path);
    }
    transcribe_model* loaded = nullptr;
    if (written) transcribe_model_load_file(path.c_str(), nullptr, &loaded);
    model.reset(loaded);
    velto::engine_testing::reset_peak_rss();
  }
};

// Matrix work per frame and layer: the fused query-key-value and output projections, the
// feed-forward and the attention's two products over every frame (10 ms frames stacked six at
// a time, plus the four prefix frames).
double sensevoice_encoder_gflop(const transcribe::sensevoice::SenseVoiceHParams& hp, int64_t samples) {
  const double T = static_cast<double>(samples / hp.hop_length) / hp.lfr_n + 4.0, d = hp.d_model, f = hp.d_ff;
  const double per_frame = 2.0 * (4.0 * d * d + 2.0 * d * f + 2.0 * T * d);
  return per_frame * T * (hp.n_blocks + hp.tp_blocks) / 1e9;
}

SenseVoiceSmall& sensevoice_model() {
  static SenseVoiceSmall m;
  return m;
}

void BM_SenseVoiceTranscribe(benchmark::State& state) {
  const auto* m = static_cast<const transcribe::sensevoice::SenseVoiceModel*>(sensevoice_model().model.get());
  const double weights_mib =
      m == nullptr ? 0.0 : static_cast<double>(ggml_backend_buffer_get_size(m->weights_buffer.get())) / (1 << 20);
  velto::engine_testing::transcribe_benchmark(state, m, weights_mib, [m](int64_t samples) {
    return sensevoice_encoder_gflop(m->hparams, samples);
  });
}

// Args: audio seconds, 1 = one thread / 0 = every core.
BENCHMARK(BM_SenseVoiceTranscribe)
    ->Args({10, 1})
    ->Args({10, 0})
    ->Args({60, 1})
    ->Args({60, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
