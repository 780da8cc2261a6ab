// Real-time factor and peak memory of a random-weight granite CTC model of about 470 M
// parameters (16 blocks of width 1024, F16 matrices), on 10 s and 60 s of audio, with one thread
// and with every core, against the measured matrix peak and the weights plus 256 MiB.

#include <ggml-backend.h>

#include "engine/models/granite5_ctc/granite5_ctc_test_model.h"
#include "engine/models/granite5_ctc/model.h"
#include "engine/testing/transcribe_bench.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::Granite5CtcSpec;

Granite5CtcSpec granite_spec() {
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
  return s;
}

// Matrix work of the encoder, each block at the frame count it runs at: a halving block's
// feed-forward, attention and first pointwise convolution at its input length, its second
// pointwise convolution and second feed-forward at half, and every later block at half too. The
// attention runs over whole blocks of context_size frames: its projections and score products
// at the padded length, the key and value products over context_size keys, the relative
// product over 2·context_size − 1 distances (rounded up to four, as the graph pads them).
double granite_encoder_gflop(const transcribe::granite5_ctc::Granite5CtcHParams& hp, int64_t samples) {
  const double d = hp.hidden, f = hp.intermediate, qk = double(hp.n_heads) * hp.head_dim,
               C = double(hp.conv_channels()), V = hp.output_dim;
  const int64_t c = hp.context_size, dist_rows = (2 * c - 1 + 3) / 4 * 4;
  // The front end's stacked frames (two at a time, an odd count rounded up).
  int64_t T = (samples / hp.hop_length + 1) / 2;
  double macs = double(T) * hp.input_dim * d;
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    const double t_in = double(T), t_pad = double((T + c - 1) / c * c);
    if (hp.subsamples_at(i)) T /= 2;
    // The stride-2 depthwise output before the view that drops an odd last frame.
    const int64_t pad = (hp.conv_kernel_size - 1) / 2;
    const double t_conv = hp.subsamples_at(i) ? double((t_in + 2 * pad - hp.conv_kernel_size) / 2 + 1) : t_in;
    const double t_out = double(T);
    macs += t_in * 2.0 * d * f;                        // first feed-forward
    macs += t_pad * 3.0 * d * qk;                      // Q, K and V projections
    macs += t_pad * qk * (2.0 * c + double(dist_rows));  // keys, values, relative distances
    macs += t_in * qk * d;                             // output projection
    macs += t_in * d * 2.0 * C + t_conv * C * d;       // the two pointwise convolutions
    macs += t_out * 2.0 * d * f;                       // second feed-forward
    if (i + 1 == hp.self_cond_layer) macs += t_out * 2.0 * d * V;  // self-conditioning's two products
  }
  macs += double(T) * d * V;  // the CTC head
  return 2.0 * macs / 1e9;
}

const transcribe::granite5_ctc::Granite5CtcModel* granite_model() {
  static const transcribe_model_ptr m = velto::engine_testing::write_bench_model(
      [](GgufBuilder& b) { velto::engine_testing::fill_granite5_ctc_model(b, granite_spec()); }, "granite-ctc.gguf");
  return static_cast<const transcribe::granite5_ctc::Granite5CtcModel*>(m.get());
}

void BM_GraniteCtcTranscribe(benchmark::State& state) {
  const auto* m = granite_model();
  const double weights_mib = m == nullptr ? 0.0 : velto::engine_testing::buffer_mib(m->weights_buffer.get());
  velto::engine_testing::transcribe_benchmark(state, m, weights_mib, [m](int64_t samples) {
    return granite_encoder_gflop(m->hparams, samples);
  });
}

BENCHMARK(BM_GraniteCtcTranscribe)->Apply(velto::engine_testing::offline_bench_cases);

}  // namespace
