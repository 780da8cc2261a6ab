// Real-time factor and peak memory of a random-weight medasr model of about 100 M parameters
// (17 blocks of width 512, F16 matrices), on 10 s and 60 s of audio, with one thread and with
// every core, against the measured matrix peak and the weights plus 256 MiB.

#include <ggml-backend.h>

#include "engine/models/medasr/medasr_test_model.h"
#include "engine/models/medasr/model.h"
#include "engine/testing/transcribe_bench.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::MedAsrSpec;

MedAsrSpec medasr_spec() {
  MedAsrSpec s;
  s.n_layers = 17;
  s.hidden = 512;
  s.n_heads = 8;
  s.intermediate = 2048;
  s.conv_kernel = 32;
  s.num_mels = 128;
  s.sub_channels = 512;
  s.max_pos_emb = 5000;
  s.large_type = GGML_TYPE_F16;
  return s;
}

// Matrix work per encoder frame and block: both feed-forwards, the four attention projections,
// the two pointwise convolutions and the attention's two products over every frame.
double medasr_encoder_gflop(const transcribe::medasr::MedAsrHParams& hp, int64_t samples) {
  const int32_t mel = static_cast<int32_t>((samples - hp.win_length) / hp.hop_length + 1);
  const double T = transcribe::medasr::encoder_length(hp, mel), d = hp.hidden, f = hp.intermediate;
  const double per_frame = 2.0 * (4.0 * d * f + 4.0 * d * d + 3.0 * d * d + 2.0 * T * d);
  return per_frame * T * hp.n_layers / 1e9;
}

const transcribe::medasr::MedAsrModel* medasr_model() {
  static const transcribe_model_ptr m = velto::engine_testing::write_bench_model(
      [](GgufBuilder& b) { velto::engine_testing::fill_medasr_model(b, medasr_spec()); }, "medasr.gguf");
  return static_cast<const transcribe::medasr::MedAsrModel*>(m.get());
}

void BM_MedAsrTranscribe(benchmark::State& state) {
  const auto* m = medasr_model();
  const double weights_mib = m == nullptr ? 0.0 : velto::engine_testing::buffer_mib(m->weights_buffer.get());
  velto::engine_testing::transcribe_benchmark(state, m, weights_mib, [m](int64_t samples) {
    return medasr_encoder_gflop(m->hparams, samples);
  });
}

BENCHMARK(BM_MedAsrTranscribe)->Apply(velto::engine_testing::offline_bench_cases);

}  // namespace
