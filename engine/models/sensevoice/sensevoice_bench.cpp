// Real-time factor and peak memory of a random-weight sensevoice model at the small size (50 + 20
// SAN-M layers of width 512, F16 matrices), on 10 s and 60 s of audio, with one thread and with
// every core, against the measured matrix peak and the weights plus 256 MiB.

#include <ggml-backend.h>

#include "engine/models/sensevoice/model.h"
#include "engine/models/sensevoice/sensevoice_test_model.h"
#include "engine/testing/transcribe_bench.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::SenseVoiceSpec;

SenseVoiceSpec sensevoice_spec() {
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
  return s;
}

// Matrix work per frame and layer: the fused query-key-value and output projections, the
// feed-forward and the attention's two products over every frame (10 ms frames stacked six at
// a time, plus the four prefix frames).
double sensevoice_encoder_gflop(const transcribe::sensevoice::SenseVoiceHParams& hp, int64_t samples) {
  const double T = static_cast<double>(samples / hp.hop_length) / hp.lfr_n + 4.0, d = hp.d_model, f = hp.d_ff;
  const double per_frame = 2.0 * (4.0 * d * d + 2.0 * d * f + 2.0 * T * d);
  return per_frame * T * (hp.n_blocks + hp.tp_blocks) / 1e9;
}

const transcribe::sensevoice::SenseVoiceModel* sensevoice_model() {
  static const transcribe_model_ptr m = velto::engine_testing::write_bench_model(
      [](GgufBuilder& b) { velto::engine_testing::fill_sensevoice_model(b, sensevoice_spec()); },
      "sensevoice-small.gguf");
  return static_cast<const transcribe::sensevoice::SenseVoiceModel*>(m.get());
}

void BM_SenseVoiceTranscribe(benchmark::State& state) {
  const auto* m = sensevoice_model();
  const double weights_mib = m == nullptr ? 0.0 : velto::engine_testing::buffer_mib(m->weights_buffer.get());
  velto::engine_testing::transcribe_benchmark(state, m, weights_mib, [m](int64_t samples) {
    return sensevoice_encoder_gflop(m->hparams, samples);
  });
}

BENCHMARK(BM_SenseVoiceTranscribe)->Apply(velto::engine_testing::offline_bench_cases);

}  // namespace
