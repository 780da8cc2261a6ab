/*
 * Fills a GGUF builder with a complete random-weight model of whatever size the spec asks for,
 * tiny for the tests and large for the bench. The tokenizer and hyperparameter keys go in first,
 * then one TensorWriter seeded from the spec takes the tensors: the input and CTC layers, the
 * conformer blocks, and last the filterbank and window. Keys and tensor shapes are derived from
 * the same spec fields, which keeps them in agreement. The piece list is shared with the tests, as
 * its length sets the output width and its order the token ids.
 */
#include "engine/models/granite5_ctc/granite5_ctc_test_model.h"

#include <cmath>
#include <fstream>

#include "engine/models/granite5_ctc/names.h"
#include "engine/testing/tensor_writer.h"

namespace velto::engine_testing {
namespace {

namespace names = transcribe::granite5_ctc::names;

// The tensor names are parameters because a block has two such layers with the same shapes under
// different names. Shapes are in ggml order, input width first, so {h, n} widens and {n, h}
// narrows again.
void feed_forward(TensorWriter& w, const std::string& p, const char* nw, const char* nb, const char* w1, const char* b1,
                  const char* w2, const char* b2, const Granite5CtcSpec& s) {
  const int64_t h = s.hidden, n = s.intermediate;
  // Norm scales are drawn near one and not near zero, so that the signal keeps its size from layer
  // to layer.
  w.around(p + nw, h, 1.0f, 0.1f);
  w.random(p + nb, GGML_TYPE_F32, {h}, 0.1f);
  w.random(p + w1, s.large_type, {h, n}, 0.3f);
  w.random(p + b1, GGML_TYPE_F32, {n}, 0.1f);
  w.random(p + w2, s.large_type, {n, h}, 0.3f);
  w.random(p + b2, GGML_TYPE_F32, {h}, 0.1f);
}

void block(TensorWriter& w, int index, const Granite5CtcSpec& s) {
  using namespace names;
  const std::string p = indexed(kBlock, index);
  // qk is the joint width of all heads and need not equal h; c is the channel count inside the
  // convolution module.
  const int64_t h = s.hidden, qk = int64_t{s.n_heads} * s.head_dim, c = int64_t{s.hidden} * s.conv_expansion;
  feed_forward(w, p, kNormFf1Weight, kNormFf1Bias, kFf1Linear1Weight, kFf1Linear1Bias, kFf1Linear2Weight,
               kFf1Linear2Bias, s);
  w.around(p + kNormAttnWeight, h, 1.0f, 0.1f);
  w.random(p + kNormAttnBias, GGML_TYPE_F32, {h}, 0.1f);
  w.random(p + kAttnQWeight, s.large_type, {h, qk}, 0.4f);
  // Keys and values share one matrix, hence the double output width.
  w.random(p + kAttnKvWeight, s.large_type, {h, 2 * qk}, 0.4f);
  w.random(p + kAttnOutWeight, s.large_type, {qk, h}, 0.3f);
  w.random(p + kAttnOutBias, GGML_TYPE_F32, {h}, 0.1f);
  // One row for each relative distance from -max_pos_emb to max_pos_emb: 11 rows for a maximum of
  // 5.
  w.random(p + kAttnRelPosEmb, GGML_TYPE_F32, {s.head_dim, 2 * int64_t{s.max_pos_emb} + 1}, 0.5f);
  w.around(p + kNormConvWeight, h, 1.0f, 0.1f);
  w.random(p + kNormConvBias, GGML_TYPE_F32, {h}, 0.1f);
  // Twice the channels that the depthwise convolution takes, since the gated linear unit between
  // them halves the width.
  w.random(p + kConvPointwise1Weight, s.large_type, {h, 2 * c}, 0.3f);
  w.random(p + kConvPointwise1Bias, GGML_TYPE_F32, {2 * c}, 0.1f);
  // The middle dimension is 1 because each channel has its own kernel. It stays F32 whatever
  // large_type is.
  w.random(p + kConvDepthwiseWeight, GGML_TYPE_F32, {s.conv_kernel, 1, c}, 0.5f);
  w.around(p + kConvBnWeight, c, 1.0f, 0.2f);
  w.random(p + kConvBnBias, GGML_TYPE_F32, {c}, 0.1f);
  w.random(p + kConvBnMean, GGML_TYPE_F32, {c}, 0.2f);
  // Centred on one, as batch norm divides by the square root of the variance.
  w.around(p + kConvBnVar, c, 1.0f, 0.5f);
  w.random(p + kConvPointwise2Weight, s.large_type, {c, h}, 0.3f);
  w.random(p + kConvPointwise2Bias, GGML_TYPE_F32, {h}, 0.1f);
  feed_forward(w, p, kNormFf2Weight, kNormFf2Bias, kFf2Linear1Weight, kFf2Linear1Bias, kFf2Linear2Weight,
               kFf2Linear2Bias, s);
  w.around(p + kNormOutWeight, h, 1.0f, 0.1f);
  w.random(p + kNormOutBias, GGML_TYPE_F32, {h}, 0.1f);
}

// Triangular bands spread evenly over the bins: the file brings its own filterbank.
std::vector<float> test_filterbank(int64_t bins, int64_t mels) {
  std::vector<float> fb(static_cast<size_t>(bins * mels), 0.0f);
  // The mels + 2 band edges divide the bins into mels + 1 equal steps. With 257 bins and 8 bands a
  // step is 256 / 9, about 28.4 bins, so the first band peaks near bin 28 and ends near bin 57.
  const double step = static_cast<double>(bins - 1) / static_cast<double>(mels + 1);
  for (int64_t m = 0; m < mels; ++m) {
    const double lo = step * m, mid = step * (m + 1), hi = step * (m + 2);
    for (int64_t k = 0; k < bins; ++k) {
      // Outside its band either slope goes negative, and the clamp below turns that into zero.
      // Each band starts at the previous one's peak, so neighbours overlap.
      const double v = k <= mid ? (k - lo) / (mid - lo) : (hi - k) / (hi - mid);
      fb[static_cast<size_t>(m * bins + k)] = static_cast<float>(std::max(0.0, v));
    }
  }
  return fb;
}

}  // namespace

// A piece's position is its id. Position 0 must stay the blank, as blank_id is written as 0, and
// the decoding tests rely on ids 1 to 4.
const std::vector<std::string>& granite5_ctc_test_pieces() {
  static const std::vector<std::string> pieces = {
      "<blank>", "\xE2\x96\x81" "hello", "\xE2\x96\x81" "world", "\xE2\x96\x81", "\n", "s", "a", "t",
      "\xE2\x96\x81" "the", "n", "o"};
  return pieces;
}

void fill_granite5_ctc_model(GgufBuilder& b, const Granite5CtcSpec& s, const std::filesystem::path& dump_dir) {
  using namespace names;
  b.set_str("general.architecture", kArchitecture);
  b.set_str("tokenizer.ggml.model", "unigram");
  const std::vector<std::string>& pieces = granite5_ctc_test_pieces();
  b.set_str_array("tokenizer.ggml.tokens", pieces);
  const auto V = static_cast<int64_t>(pieces.size());
  // Four values per mel band: the log-mel and its delta, for each of two stacked frames. 8 bands
  // give 32 inputs.
  const int64_t h = s.hidden, in = int64_t{s.num_mels} * 4, n_fft = 512, win = 400;

  b.set_u32(kEncNLayers, s.n_layers);
  b.set_u32(kEncHidden, s.hidden);
  b.set_u32(kEncNHeads, s.n_heads);
  b.set_u32(kEncHeadDim, s.head_dim);
  b.set_u32(kEncIntermediate, s.intermediate);
  b.set_u32(kEncInputDim, static_cast<uint32_t>(in));
  b.set_u32(kEncOutputDim, static_cast<uint32_t>(V));
  b.set_u32(kEncConvKernelSize, s.conv_kernel);
  b.set_u32(kEncConvExpansion, s.conv_expansion);
  b.set_u32(kEncContextSize, s.context_size);
  b.set_u32(kEncMaxPosEmb, s.max_pos_emb);
  b.set_u32(kEncSelfCondLayer, s.self_cond_layer);
  b.set_i32_array(kEncSubsampleLayers, s.subsample_layers);
  b.set_u32(kBlankId, 0);
  b.set_str(kFrontendType, "logmel_deltas_stacked");
  b.set_u32(kFrontendSampleRate, 16000);
  b.set_u32(kFrontendNumMels, s.num_mels);
  b.set_u32(kFrontendNFft, static_cast<uint32_t>(n_fft));
  b.set_u32(kFrontendWinLength, static_cast<uint32_t>(win));
  b.set_u32(kFrontendHopLength, 160);
  b.set_u32(kFrontendDeltaWinLength, 3);
  b.set_u32(kFrontendStackFactor, 2);
  b.set_str(kFrontendWindow, "hann_periodic");
  b.set_str(kFrontendNormalize, "per_utterance");
  // No dither keeps the features repeatable, without which neither the numpy comparison nor batch
  // against single runs could hold.
  b.set_f32(kFrontendDither, 0.0f);
  b.set_f32(kFrontendLogmelFloorDb, -100.0f);

  TensorWriter w(b, dump_dir, s.seed);
  if (!dump_dir.empty()) {
    std::ofstream table(dump_dir / "names.txt");
    write_name_table(table);
  }
  // The log-mel values of every frame share a large offset (they sit near 1, the deltas near 0):
  // weights that sum to zero over each group keep it from flattening the encoder, so the head
  // emits varied tokens. A stacked frame is [mel, delta, mel, delta] of num_mels each.
  std::vector<float> input_w = random_values(static_cast<size_t>(in * h), s.seed + 1000, 1.0f);
  const int64_t M = s.num_mels;
  for (int64_t o = 0; o < h; ++o) {
    float* row = input_w.data() + o * in;
    for (int64_t group = 0; group < 2; ++group) {  // mel values, then deltas
      float mean = 0.0f;
      // k / M picks the stacked frame and k % M the band. With M = 8, group 1 and k = 9 the index
      // is 16 + 8 + 1 = 25, the second delta of the second frame.
      for (int64_t k = 0; k < 2 * M; ++k) mean += row[(k / M) * 2 * M + group * M + k % M] / static_cast<float>(2 * M);
      // Once the mean is gone, an offset common to all 2M inputs of the group adds nothing to this
      // output.
      for (int64_t k = 0; k < 2 * M; ++k) row[(k / M) * 2 * M + group * M + k % M] -= mean;
    }
  }
  w.put(kInputLinearWeight, GGML_TYPE_F32, {in, h}, input_w);
  w.random(kInputLinearBias, GGML_TYPE_F32, {h}, 0.1f);
  w.random(kCtcProjWeight, GGML_TYPE_F32, {h, V}, s.head_scale);
  w.random(kCtcProjBias, GGML_TYPE_F32, {V}, 0.5f);
  // Leads from the V scores back to the hidden width. It is written even when self_cond_layer is
  // 0.
  w.random(kCtcBypassWeight, GGML_TYPE_F32, {V, h}, 0.5f);
  w.random(kCtcBypassBias, GGML_TYPE_F32, {h}, 0.1f);
  for (uint32_t i = 0; i < s.n_layers; ++i) block(w, static_cast<int>(i), s);
  w.put(kMelFilterbank, GGML_TYPE_F32, {n_fft / 2 + 1, s.num_mels}, test_filterbank(n_fft / 2 + 1, s.num_mels));
  std::vector<float> window(static_cast<size_t>(win));
  // Dividing by win and not win - 1 makes the window periodic: it is 0 at sample 0 and 1 at sample
  // 200, and sample 399 is still above 0.
  for (int64_t i = 0; i < win; ++i) {
    window[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / win));
  }
  w.put(kWindow, GGML_TYPE_F32, {win}, window);
}

}  // namespace velto::engine_testing
