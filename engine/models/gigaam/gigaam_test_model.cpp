/*
 * Builds a complete gigaam model in a GgufBuilder from a GigaamSpec: first the metadata keys, then
 * the tensors with seeded random values. Tensor data goes through GigaamWriter, which shapes the
 * values and picks the storage type, and on to TensorWriter, which was given the builder, the dump
 * directory and the seed. Each random tensor takes the writer's next seed, so adding or moving a
 * tensor changes which seeds the later ones get. The keys have to satisfy the checks in
 * read_hparams and load, which is why several of them repeat one spec value.
 */
#include "engine/models/gigaam/gigaam_test_model.h"

#include <cmath>
#include <fstream>
#include <tuple>

#include "engine/models/gigaam/names.h"
#include "engine/testing/tensor_writer.h"

namespace velto::engine_testing {
namespace {

namespace names = transcribe::gigaam::names;
using names::indexed;

// Gigaam's test weights: only the large matrices in the model's storage type, so the small
// model's convolutions and heads stay F32.
class GigaamWriter {
 public:
  GigaamWriter(TensorWriter& w, ggml_type large) : w_(w), large_(large) {}
  void put(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v) {
    // Both conditions must hold: a one-dimensional tensor stays F32 at any length, and the limit
    // is exclusive. {256, 256} has 65536 values and stays F32; {256, 257} has 65792 and takes
    // large_.
    w_.put(name, ne.size() > 1 && v.size() > 65536 ? large_ : GGML_TYPE_F32, ne, v);
  }
  void random(const std::string& name, const std::vector<int64_t>& ne, float scale, float add_last = 0.0f) {
    std::vector<float> v = random_values(count(ne), w_.next_seed(), scale);
    // Shifts only the final value. For an output bias of V classes that is the blank, because the
    // blank is the last class.
    v.back() += add_last;
    put(name, ne, v);
  }
  // Norm weights near 1 so activations keep their size through the blocks.
  void around_one(const std::string& name, int64_t n) { w_.around(name, n, 1.0f, 0.1f); }
  // Every run of `inner` values sums to zero: a kernel that ignores the features' common offset.
  void zero_sum(const std::string& name, const std::vector<int64_t>& ne, int64_t inner, float scale) {
    const size_t n = count(ne);
    std::vector<float> v = random_values(n, w_.next_seed(), scale);
    // Runs are consecutive in memory, so `inner` must be a product of the leading dimensions and
    // divide n; otherwise the last run would index past the end of v.
    for (size_t start = 0; start < n; start += static_cast<size_t>(inner)) {
      // Summed in double, so that rounding to float leaves only a tiny remainder in each run.
      double mean = 0.0;
      for (int64_t i = 0; i < inner; ++i) mean += v[start + static_cast<size_t>(i)];
      mean /= static_cast<double>(inner);
      for (int64_t i = 0; i < inner; ++i) v[start + static_cast<size_t>(i)] -= static_cast<float>(mean);
    }
    put(name, ne, v);
  }
  // Non-negative values, as a filterbank's weights are.
  void positive(const std::string& name, const std::vector<int64_t>& ne, float scale) {
    // The size comes from ne[0] and ne[1] alone, so the shape must have exactly two dimensions.
    std::vector<float> v = random_values(static_cast<size_t>(ne[0] * ne[1]), w_.next_seed(), scale);
    for (float& x : v) x = std::abs(x);
    put(name, ne, v);
  }

 private:
  static size_t count(const std::vector<int64_t>& ne) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    return n;
  }
  TensorWriter& w_;
  ggml_type large_;
};

}  // namespace

void fill_gigaam_model(GgufBuilder& b, const GigaamSpec& s, const std::filesystem::path& dump_dir) {
  using namespace names;
  b.set_str("general.architecture", kArchitecture);
  b.set_str("tokenizer.ggml.model", "unigram");
  std::vector<std::string> pieces = s.pieces;
  // The blank has to be the last piece: the decoders take the last class as the blank. The five
  // default pieces give V = 6, with the blank at index 5.
  pieces.push_back("<blank>");
  b.set_str_array("tokenizer.ggml.tokens", pieces);
  const auto V = static_cast<uint32_t>(pieces.size());
  // Any head other than "ctc" gets the predictor and joint keys and tensors.
  const bool ctc = s.head == "ctc";

  b.set_str(kHeadKind, s.head);
  b.set_u32(kEncNLayers, s.n_layers);
  b.set_u32(kEncDModel, s.d_model);
  b.set_u32(kEncNHeads, s.n_heads);
  b.set_u32(kEncDFf, s.d_ff);
  b.set_u32(kEncConvKernel, s.conv_kernel);
  b.set_u32(kEncSubsamplingFactor, 4);
  b.set_u32(kEncSubsKernelSize, s.subs_kernel);
  b.set_u32(kEncPosEmbMaxLen, 5000);
  // Same source as kFrontendNumMels below; load refuses a file where the two widths differ.
  b.set_u32(kEncFeatIn, s.n_mels);
  b.set_str(kEncSelfAttentionModel, "rotary");
  b.set_str(kEncConvNormType, "layer_norm");
  if (ctc) {
    // read_head refuses a CTC head whose input width is not d_model.
    b.set_u32(kHeadFeatIn, s.d_model);
    b.set_u32(kHeadNumClasses, V);
  } else {
    b.set_u32(kPredictorHidden, s.pred_hidden);
    b.set_u32(kPredictorNLayers, s.pred_layers);
    // Must equal kJointNumClasses; both count the blank.
    b.set_u32(kPredictorVocab, V);
    b.set_u32(kJointHidden, s.joint_hidden);
    b.set_u32(kJointNumClasses, V);
    b.set_str(kJointActivation, "relu");
  }
  b.set_str(kFrontendType, "gigaam_mel");
  b.set_u32(kFrontendNumMels, s.n_mels);
  b.set_u32(kFrontendSampleRate, 16000);
  b.set_u32(kFrontendNFft, s.n_fft);
  b.set_u32(kFrontendWinLength, s.win_length);
  b.set_u32(kFrontendHopLength, s.hop_length);
  b.set_str(kFrontendWindow, "hann");
  b.set_str(kFrontendNormalize, "none");
  b.set_f32(kFrontendDither, 0.0f);
  b.set_f32(kFrontendPreEmphasis, 0.0f);
  b.set_f32(kFrontendFMin, 0.0f);
  // Half the 16000 Hz sample rate, the highest frequency the samples can hold.
  b.set_f32(kFrontendFMax, 8000.0f);
  b.set_str(kFrontendMelNorm, "none");
  b.set_f32(kFrontendLogClampMin, 1e-9f);
  b.set_f32(kFrontendLogClampMax, 1e9f);

  TensorWriter tensors(b, dump_dir, s.seed);
  GigaamWriter w(tensors, s.large_type);
  if (!dump_dir.empty()) {
    // An ofstream creates no directories, so dump_dir must exist by now for the table to be
    // written.
    std::ofstream table(dump_dir / "names.txt");
    write_name_table(table);
  }
  const int64_t d = s.d_model, f = s.d_ff, k = s.conv_kernel, ks = s.subs_kernel, m = s.n_mels;
  // A real transform of n_fft samples has n_fft / 2 + 1 frequency bins: 320 gives 161, so the
  // default filterbank is 161 x 8.
  w.positive(kMelFilterbank, {s.n_fft / 2 + 1, m}, 0.05f);
  std::vector<float> window(s.win_length);
  // The periodic Hann window: it divides by win_length, not win_length - 1. With 320 samples it
  // starts at 0, reaches 1 at i = 160 and does not return to 0 at i = 319.
  for (uint32_t i = 0; i < s.win_length; ++i) window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / s.win_length));
  w.put(kWindow, {static_cast<int64_t>(s.win_length)}, window);
  // Log-mel features share a large offset that would drown their changes over time: the first
  // kernel sees only the changes.
  w.zero_sum(kPreConv0Weight, {ks, m, d}, ks * m, 0.5f);
  w.random(kPreConv0Bias, {d}, 0.1f);
  w.random(kPreConv2Weight, {ks, d, d}, 0.3f);
  w.random(kPreConv2Bias, {d}, 0.1f);
  for (uint32_t u = 0; u < s.n_layers; ++u) {
    const int il = static_cast<int>(u);
    for (const auto& [weight, bias] : {std::pair{kNormFf1Weight, kNormFf1Bias}, std::pair{kNormConvWeight, kNormConvBias},
                                       std::pair{kConvLnWeight, kConvLnBias}, std::pair{kNormAttnWeight, kNormAttnBias},
                                       std::pair{kNormFf2Weight, kNormFf2Bias}, std::pair{kNormOutWeight, kNormOutBias}}) {
      w.around_one(indexed(weight, il), d);
      w.random(indexed(bias, il), {d}, 0.1f);
    }
    for (const auto& [l1w, l1b, l2w, l2b] :
         {std::tuple{kFf1Linear1Weight, kFf1Linear1Bias, kFf1Linear2Weight, kFf1Linear2Bias},
          std::tuple{kFf2Linear1Weight, kFf2Linear1Bias, kFf2Linear2Weight, kFf2Linear2Bias}}) {
      // ggml puts the input width first: {d, f} maps d values to f, and linear2 maps them back
      // with {f, d}.
      w.random(indexed(l1w, il), {d, f}, 0.3f);
      w.random(indexed(l1b, il), {f}, 0.1f);
      w.random(indexed(l2w, il), {f, d}, 0.3f);
      w.random(indexed(l2b, il), {d}, 0.1f);
    }
    // This convolution yields 2 * d channels while the depthwise one below works on d, so the
    // count is halved between them.
    w.random(indexed(kConvPointwise1Weight, il), {1, d, 2 * d}, 0.3f);
    w.random(indexed(kConvPointwise1Bias, il), {2 * d}, 0.1f);
    // The 1 is the input channels per filter: each of the d channels is filtered on its own over k
    // frames.
    w.random(indexed(kConvDepthwiseWeight, il), {k, 1, d}, 0.5f);
    w.random(indexed(kConvDepthwiseBias, il), {d}, 0.1f);
    w.random(indexed(kConvPointwise2Weight, il), {1, d, d}, 0.3f);
    w.random(indexed(kConvPointwise2Bias, il), {d}, 0.1f);
    for (const auto& [weight, bias] : {std::pair{kAttnQWeight, kAttnQBias}, std::pair{kAttnKWeight, kAttnKBias},
                                       std::pair{kAttnVWeight, kAttnVBias}, std::pair{kAttnOutWeight, kAttnOutBias}}) {
      w.random(indexed(weight, il), {d, d}, 0.3f);
      w.random(indexed(bias, il), {d}, 0.1f);
    }
  }
  if (ctc) {
    // The CTC head is stored as a convolution kernel of width 1, hence the leading 1 in a shape
    // that otherwise maps d to V.
    w.random(kCtcWeight, {1, d, V}, s.head_scale);
    w.random(kCtcBias, {V}, 0.5f, s.blank_bias);
    return;
  }
  const int64_t H = s.pred_hidden, J = s.joint_hidden;
  w.random(kPredEmbedWeight, {H, V}, 1.0f);
  for (uint32_t u = 0; u < s.pred_layers; ++u) {
    const int il = static_cast<int>(u);
    // An LSTM layer computes its three gates and the cell candidate together, so the output width
    // is 4 * H: 32 for the default H of 8.
    w.random(indexed(kPredLstmWx, il), {H, 4 * H}, 0.5f);
    w.random(indexed(kPredLstmWh, il), {H, 4 * H}, 0.5f);
    w.random(indexed(kPredLstmBias, il), {4 * H}, 0.2f);
  }
  // The encoder and the predictor are both projected to J values, so that the joint network can
  // combine them.
  w.random(kJointEncWeight, {d, J}, 0.5f);
  w.random(kJointEncBias, {J}, 0.2f);
  w.random(kJointPredWeight, {H, J}, 0.5f);
  w.random(kJointPredBias, {J}, 0.2f);
  w.random(kJointOutWeight, {J, V}, s.head_scale);
  w.random(kJointOutBias, {V}, 0.5f, s.blank_bias);
}

}  // namespace velto::engine_testing
