/*
 * Fills a GGUF builder with a whole medasr model: the vocabulary, the hyper-parameter keys, then
 * the tensors from the front end through the blocks to the output head. One writer, started from
 * the spec's seed, takes all the tensors, so reordering its calls can change the random weights
 * and with them the tokens the tests see. Given a dump folder, the writer gets it too, and a table
 * of tensor names is put beside the dump for the numpy reference.
 */
#include "engine/models/medasr/medasr_test_model.h"

#include <cmath>
#include <fstream>

#include "engine/models/medasr/names.h"
#include "engine/testing/tensor_writer.h"

namespace velto::engine_testing {
namespace {

namespace names = transcribe::medasr::names;

// Shapes put the innermost dimension first, so {h, f} is a matrix from width h to width f. The
// attention matrices are square because the heads together span the full width. Only the matrices
// follow `large_type`; the depthwise kernel and the batch-norm bias and mean stay F32.
void block(TensorWriter& w, int index, const MedAsrSpec& s) {
  using namespace names;
  const std::string p = indexed(kBlock, index);
  const int64_t h = s.hidden, f = s.intermediate;
  w.around(p + kNormFf1, h, 1.0f, 0.1f);
  w.random(p + kFf1Up, s.large_type, {h, f}, 0.3f);
  w.random(p + kFf1Down, s.large_type, {f, h}, 0.3f);
  w.around(p + kNormAttn, h, 1.0f, 0.1f);
  w.random(p + kAttnQ, s.large_type, {h, h}, 0.4f);
  w.random(p + kAttnK, s.large_type, {h, h}, 0.4f);
  w.random(p + kAttnV, s.large_type, {h, h}, 0.4f);
  w.random(p + kAttnO, s.large_type, {h, h}, 0.3f);
  w.around(p + kNormConv, h, 1.0f, 0.1f);
  // Widens to 2h channels, while the depthwise kernel below has h: the gated linear unit between
  // them folds one half onto the other.
  w.random(p + kConvPointwise1, s.large_type, {1, h, 2 * h}, 0.3f);
  w.random(p + kConvDepthwise, GGML_TYPE_F32, {s.conv_kernel, 1, h}, 0.5f);
  w.random(p + kConvPointwise2, s.large_type, {1, h, h}, 0.3f);
  w.around(p + kConvBnWeight, h, 1.0f, 0.2f);
  w.random(p + kConvBnBias, GGML_TYPE_F32, {h}, 0.1f);
  w.random(p + kConvBnMean, GGML_TYPE_F32, {h}, 0.2f);
  w.around(p + kConvBnVar, h, 1.0f, 0.5f);
  w.around(p + kNormFf2, h, 1.0f, 0.1f);
  w.random(p + kFf2Up, s.large_type, {h, f}, 0.3f);
  w.random(p + kFf2Down, s.large_type, {f, h}, 0.3f);
  w.around(p + kNormPost, h, 1.0f, 0.1f);
}

}  // namespace

const std::vector<std::string>& medasr_test_pieces() {
  // A piece's position is its id. The literals are split after the marker because a hex escape
  // takes in as many hex digits as follow: joined, the d of "dose" would become part of \x81.
  static const std::vector<std::string> pieces = {
      "<epsilon>", "<s>", "</s>", "<unk>", "\xE2\x96\x81" "the", "\xE2\x96\x81" "patient", "\xE2\x96\x81",
      "s", "a", "t", "\xE2\x96\x81" "dose", "n", "o"};
  return pieces;
}

void fill_medasr_model(GgufBuilder& b, const MedAsrSpec& s, const std::filesystem::path& dump_dir) {
  using namespace names;
  b.set_str("general.architecture", kArchitecture);
  b.set_str("tokenizer.ggml.model", "unigram");
  const std::vector<std::string>& pieces = medasr_test_pieces();
  b.set_str_array("tokenizer.ggml.tokens", pieces);
  std::vector<int32_t> types(pieces.size(), 1);
  // Marks ids 1 to 3 as control pieces. The blank at id 0 keeps type 1 and is named by its own
  // key, kCtcBlankId.
  for (size_t i = 1; i <= 3; ++i) types[i] = 3;
  b.set_i32_array("tokenizer.ggml.token_type", types);
  const auto V = static_cast<int64_t>(pieces.size());
  const int64_t h = s.hidden, M = s.num_mels, n_fft = 512, win = 400, bins = n_fft / 2 + 1;

  b.set_u32(kEncNLayers, s.n_layers);
  b.set_u32(kEncHidden, s.hidden);
  b.set_u32(kEncNHeads, s.n_heads);
  b.set_u32(kEncNKvHeads, s.n_heads);
  // Integer division, so `hidden` has to be a multiple of `n_heads`: 16 / 2 gives heads of 8.
  b.set_u32(kEncHeadDim, s.hidden / s.n_heads);
  b.set_u32(kEncIntermediate, s.intermediate);
  b.set_str(kEncHiddenAct, "silu");
  b.set_u32(kEncConvKernel, s.conv_kernel);
  b.set_f32(kEncConvResidualW0, s.conv_residual_w0);
  b.set_f32(kEncConvResidualW1, s.conv_residual_w1);
  b.set_f32(kEncFfResidualW0, s.ff_residual_w0);
  b.set_f32(kEncFfResidualW1, s.ff_residual_w1);
  b.set_f32(kEncLayerNormEps, 1e-5f);
  b.set_u32(kEncMaxPosEmb, s.max_pos_emb);
  b.set_f32(kEncBatchNormMomentum, 0.01f);
  b.set_f32(kEncRopeTheta, 10000.0f);
  b.set_str(kEncRopeType, "default");
  // Has to equal kFrontendNumMels, or the load refuses the file; both are written from `num_mels`.
  b.set_u32(kEncNumMelBins, s.num_mels);
  b.set_u32(kEncSubKernel, s.sub_kernel);
  b.set_u32(kEncSubStride, 2);
  b.set_u32(kEncSubChannels, s.sub_channels);
  b.set_u32(kEncSubNLayers, 2);
  b.set_u32(kCtcVocabSize, static_cast<uint32_t>(V));
  b.set_u32(kCtcBlankId, 0);
  b.set_str(kFrontendType, "log_mel");
  b.set_u32(kFrontendSampleRate, 16000);
  b.set_u32(kFrontendNumMels, s.num_mels);
  b.set_u32(kFrontendNFft, static_cast<uint32_t>(n_fft));
  b.set_u32(kFrontendWinLength, static_cast<uint32_t>(win));
  b.set_u32(kFrontendHopLength, 160);
  b.set_str(kFrontendWindow, "hann");
  b.set_str(kFrontendNormalize, "none");
  b.set_str(kFrontendPadMode, "none");
  b.set_str(kFrontendMelNorm, "slaney");
  b.set_f32(kFrontendLogClampMin, 1e-6f);
  b.set_f32(kFrontendMelLowerHz, 0.0f);
  b.set_f32(kFrontendMelUpperHz, 8000.0f);

  TensorWriter w(b, dump_dir, s.seed);
  if (!dump_dir.empty()) {
    std::ofstream table(dump_dir / "names.txt");
    write_name_table(table);
  }
  // Triangular bands over the bins, stored with the band innermost as the files keep them.
  std::vector<float> fb(static_cast<size_t>(bins * M), 0.0f);
  // The bands share M + 2 evenly spaced edges. With 8 bands the step is 256 / 9 = 28.4 bins, so
  // band 0 rises from bin 0 to 28.4 and falls to 0 at 56.9. Outside a band the slope goes negative
  // and is cut to 0.
  const double step = static_cast<double>(bins - 1) / static_cast<double>(M + 1);
  for (int64_t m = 0; m < M; ++m) {
    for (int64_t k = 0; k < bins; ++k) {
      const double lo = step * m, mid = step * (m + 1), hi = step * (m + 2);
      const double v = k <= mid ? (k - lo) / (mid - lo) : (hi - k) / (hi - mid);
      fb[static_cast<size_t>(k * M + m)] = static_cast<float>(std::max(0.0, v));
    }
  }
  w.put(kMelFilterbank, GGML_TYPE_F32, {M, bins}, fb);
  std::vector<float> window(static_cast<size_t>(win));
  for (int64_t i = 0; i < win; ++i) {
    // Dividing by win - 1 makes the window symmetric, zero at both ends, which is the kind
    // build_frontend names in its configuration.
    window[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / (win - 1)));
  }
  w.put(kWindow, GGML_TYPE_F32, {win}, window);
  // Log-mel values share a large offset; weights summing to zero over the bands keep it from
  // flattening the encoder, so the head emits varied tokens.
  std::vector<float> dense0 = random_values(static_cast<size_t>(M * h), w.next_seed(), 0.5f);
  // Each output's M weights lie side by side. Once their mean is taken off they sum to zero, so an
  // offset c common to all the bands adds c * 0 to that output.
  for (int64_t o = 0; o < h; ++o) {
    float mean = 0.0f;
    for (int64_t i = 0; i < M; ++i) mean += dense0[static_cast<size_t>(o * M + i)] / static_cast<float>(M);
    for (int64_t i = 0; i < M; ++i) dense0[static_cast<size_t>(o * M + i)] -= mean;
  }
  w.put(kDense0Weight, GGML_TYPE_F32, {M, h}, dense0);
  w.random(kDense0Bias, GGML_TYPE_F32, {h}, 0.1f);
  w.random(kConv0Weight, GGML_TYPE_F32, {s.sub_kernel, h, h}, 0.3f);
  w.random(kConv0Bias, GGML_TYPE_F32, {h}, 0.1f);
  w.random(kConv1Weight, GGML_TYPE_F32, {s.sub_kernel, h, s.sub_channels}, 0.3f);
  w.random(kConv1Bias, GGML_TYPE_F32, {s.sub_channels}, 0.1f);
  w.random(kDense1Weight, GGML_TYPE_F32, {s.sub_channels, h}, 0.4f);
  w.random(kDense1Bias, GGML_TYPE_F32, {h}, 0.1f);
  for (uint32_t i = 0; i < s.n_layers; ++i) block(w, static_cast<int>(i), s);
  w.around(kOutNorm, h, 1.0f, 0.1f);
  w.random(kCtcProjWeight, GGML_TYPE_F32, {1, h, V}, s.head_scale);
  w.random(kCtcProjBias, GGML_TYPE_F32, {V}, 0.5f);
}

}  // namespace velto::engine_testing
