#include "engine/models/parakeet/parakeet_test_model.h"

#include <cmath>
#include <fstream>

#include "engine/models/parakeet/names.h"

namespace velto::engine_testing {
namespace {

namespace names = transcribe::parakeet::names;
using names::indexed;

class Writer {
 public:
  Writer(GgufBuilder& b, const std::filesystem::path& dir, uint32_t seed, ggml_type large)
      : b_(b), dir_(dir), seed_(seed), large_(large) {
    if (!dir_.empty()) manifest_.open(dir_ / "manifest.txt");
  }
  void put(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v) {
    b_.add_tensor(name, v.size() > 65536 ? large_ : GGML_TYPE_F32, ne, v);
    if (dir_.empty()) return;
    write_f32_file(dir_ / (name + ".f32"), v);
    manifest_ << name;
    for (int64_t n : ne) manifest_ << ' ' << n;
    manifest_ << '\n';
  }
  void random(const std::string& name, const std::vector<int64_t>& ne, float scale, float add_last = 0.0f) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    std::vector<float> v = random_values(n, seed_++, scale);
    v.back() += add_last;
    put(name, ne, v);
  }
  // Norm weights near 1 so activations keep their size through the layers; other centres
  // scale the same spread.
  void around_one(const std::string& name, int64_t n, float centre = 1.0f) {
    std::vector<float> v = random_values(static_cast<size_t>(n), seed_++, 0.1f);
    for (float& x : v) x = (x + 1.0f) * centre;
    put(name, {n}, v);
  }

 private:
  GgufBuilder& b_;
  std::filesystem::path dir_;
  std::ofstream manifest_;
  uint32_t seed_;
  ggml_type large_;
};

}  // namespace

void fill_parakeet_model(GgufBuilder& b, const ParakeetSpec& s, const std::filesystem::path& dump_dir) {
  using namespace names;
  b.set_str("general.architecture", kArchitecture);
  b.set_str("tokenizer.ggml.model", "unigram");
  std::vector<std::string> pieces = s.pieces;
  pieces.push_back("<blank>");
  b.set_str_array("tokenizer.ggml.tokens", pieces);
  const int64_t V = static_cast<int64_t>(pieces.size());

  b.set_u32(kEncNLayers, s.n_layers);
  b.set_u32(kEncDModel, s.d_model);
  b.set_u32(kEncNHeads, s.n_heads);
  b.set_u32(kEncDFf, s.d_ff);
  b.set_u32(kEncConvKernel, s.conv_kernel);
  b.set_u32(kEncSubsamplingFactor, 8);
  b.set_u32(kEncSubsamplingChannels, s.channels);
  b.set_u32(kEncPosEmbMaxLen, 5000);
  b.set_bool(kEncUseBias, s.use_bias);
  b.set_bool(kEncXscaling, s.xscaling);
  b.set_i32(kEncAttContextLeft, s.att_left);
  b.set_i32(kEncAttContextRight, s.att_right);
  b.set_str(kEncConvNormType, s.conv_norm);
  if (s.att_style != "regular") b.set_str(kEncAttContextStyle, s.att_style);
  b.set_str(kHeadKind, s.head);
  const bool transducer = s.head != "ctc";
  if (transducer) {
    b.set_u32(kPredictorHidden, s.pred_hidden);
    b.set_u32(kPredictorNLayers, s.pred_layers);
    b.set_u32(kPredictorVocab, static_cast<uint32_t>(V));
    b.set_u32(kJointHidden, s.joint_hidden);
    b.set_u32(kJointNumExtraOutputs, s.head == "tdt" ? static_cast<uint32_t>(s.durations.size()) : 0);
    b.set_str(kJointActivation, "relu");
    if (s.head == "tdt") b.set_i32_array(kTdtDurations, s.durations);
  }
  b.set_str(kFrontendType, "mel");
  b.set_u32(kFrontendNumMels, s.n_mels);
  b.set_u32(kFrontendSampleRate, 16000);
  b.set_u32(kFrontendNFft, 512);
  b.set_u32(kFrontendWinLength, 400);
  b.set_u32(kFrontendHopLength, 160);
  b.set_str(kFrontendWindow, "hann");
  b.set_str(kFrontendNormalize, "per_feature");
  b.set_f32(kFrontendDither, 0.0f);
  b.set_f32(kFrontendPreEmphasis, 0.97f);
  b.set_f32(kFrontendFMin, 0.0f);
  b.set_f32(kFrontendFMax, 8000.0f);

  Writer w(b, dump_dir, s.seed, s.large_type);
  if (!dump_dir.empty()) {
    // The numpy reference finds every tensor through the same names as the loader.
    std::ofstream table(dump_dir / "names.txt");
    write_name_table(table);
  }
  const int64_t c = s.channels, d = s.d_model, f = s.d_ff, k = s.conv_kernel, h = s.n_heads;
  int64_t F3 = s.n_mels;
  for (int i = 0; i < 3; ++i) F3 = s.att_style == "chunked_limited" ? F3 / 2 + 1 : (F3 - 1) / 2 + 1;
  w.random(kPreConv0Weight, {3, 3, 1, c}, 0.5f);
  w.random(kPreConv0Bias, {c}, 0.1f);
  w.random(kPreConv2Weight, {3, 3, 1, c}, 0.5f);
  w.random(kPreConv2Bias, {c}, 0.1f);
  w.random(kPreConv3Weight, {1, 1, c, c}, 0.5f);
  w.random(kPreConv3Bias, {c}, 0.1f);
  w.random(kPreConv5Weight, {3, 3, 1, c}, 0.5f);
  w.random(kPreConv5Bias, {c}, 0.1f);
  w.random(kPreConv6Weight, {1, 1, c, c}, 0.5f);
  w.random(kPreConv6Bias, {c}, 0.1f);
  w.random(kPreOutWeight, {c * F3, d}, 0.3f);
  w.random(kPreOutBias, {d}, 0.1f);
  for (uint32_t u = 0; u < s.n_layers; ++u) {
    const int il = static_cast<int>(u);
    for (const auto& [weight, bias] : {std::pair{kNormFf1Weight, kNormFf1Bias}, std::pair{kNormAttnWeight, kNormAttnBias},
                                       std::pair{kNormConvWeight, kNormConvBias}, std::pair{kNormFf2Weight, kNormFf2Bias},
                                       std::pair{kNormOutWeight, kNormOutBias}}) {
      w.around_one(indexed(weight, il), d);
      w.random(indexed(bias, il), {d}, 0.1f);
    }
    for (const auto& [linear1, linear2] :
         {std::pair{kFf1Linear1Weight, kFf1Linear2Weight}, std::pair{kFf2Linear1Weight, kFf2Linear2Weight}}) {
      w.random(indexed(linear1, il), {d, f}, 0.3f);
      w.random(indexed(linear2, il), {f, d}, 0.3f);
    }
    for (const char* n : {kAttnQWeight, kAttnKWeight, kAttnVWeight, kAttnOutWeight, kAttnPosWeight}) {
      w.random(indexed(n, il), {d, d}, 0.3f);
    }
    w.random(indexed(kAttnPosBiasU, il), {d / h, h}, 0.2f);
    w.random(indexed(kAttnPosBiasV, il), {d / h, h}, 0.2f);
    w.random(indexed(kConvPointwise1Weight, il), {1, d, 2 * d}, 0.3f);
    w.random(indexed(kConvDepthwiseWeight, il), {k, 1, d}, 0.5f);
    w.random(indexed(kConvPointwise2Weight, il), {1, d, d}, 0.3f);
    const bool batch_norm = s.conv_norm == "batch_norm";
    w.around_one(indexed(kConvNormWeight, il), d, batch_norm ? std::sqrt(s.bn_var) : 1.0f);
    w.random(indexed(kConvNormBias, il), {d}, 0.1f);
    if (batch_norm) {
      w.random(indexed(kConvNormRunningMean, il), {d}, 0.2f);
      w.around_one(indexed(kConvNormRunningVar, il), d, s.bn_var);
    }
    if (s.use_bias) {
      for (const char* n : {kFf1Linear1Bias, kFf2Linear1Bias}) w.random(indexed(n, il), {f}, 0.1f);
      for (const char* n : {kFf1Linear2Bias, kFf2Linear2Bias, kAttnQBias, kAttnKBias, kAttnVBias, kAttnOutBias,
                            kConvDepthwiseBias, kConvPointwise2Bias}) {
        w.random(indexed(n, il), {d}, 0.1f);
      }
      w.random(indexed(kConvPointwise1Bias, il), {2 * d}, 0.1f);
    }
  }
  if (s.num_prompts > 0) {
    const int64_t P = s.num_prompts, Q = 8;
    b.set_u32(kPromptNumPrompts, s.num_prompts);
    b.set_u32(kPromptHidden, static_cast<uint32_t>(Q));
    b.set_str(kPromptField, "target_lang");
    b.set_str(kPromptActivation, "relu");
    b.set_str_array(kPromptLocales, {"en-US", "de-DE"});
    b.set_i32_array(kPromptIndices, {0, 1});
    w.random(kPromptMlp0Weight, {d + P, Q}, 0.5f);
    w.random(kPromptMlp0Bias, {Q}, 0.1f);
    w.random(kPromptMlp2Weight, {Q, d}, 0.5f);
    w.random(kPromptMlp2Bias, {d}, 0.1f);
  }
  if (!s.spk_kernel_layers.empty()) {
    b.set_i32_array(kEncSpkKernelLayers, s.spk_kernel_layers);
    b.set_str(kEncSpkKernelType, "ff");
    b.set_bool(kEncAddBgSpkKernel, s.bg_kernel);
    for (int32_t layer : s.spk_kernel_layers) {
      w.random(indexed(kSpkKernel0Weight, layer), {d, d}, 0.3f);
      w.random(indexed(kSpkKernel0Bias, layer), {d}, 0.2f);
      w.random(indexed(kSpkKernel3Weight, layer), {d, d}, 0.3f);
      w.random(indexed(kSpkKernel3Bias, layer), {d}, 0.2f);
      if (!s.bg_kernel) continue;
      w.random(indexed(kBgSpkKernel0Weight, layer), {d, d}, 0.3f);
      w.random(indexed(kBgSpkKernel0Bias, layer), {d}, 0.4f);
      w.random(indexed(kBgSpkKernel3Weight, layer), {d, d}, 0.3f);
      w.random(indexed(kBgSpkKernel3Bias, layer), {d}, 0.2f);
    }
  }
  if (!transducer) {
    w.random(kCtcWeight, {1, d, V}, s.joint_out_scale);
    w.random(kCtcBias, {V}, 0.5f, s.blank_bias);
    return;
  }
  const int64_t H = s.pred_hidden, J = s.joint_hidden;
  const int64_t E = s.head == "tdt" ? static_cast<int64_t>(s.durations.size()) : 0;
  w.random(kPredEmbedWeight, {H, V}, 1.0f);
  for (uint32_t u = 0; u < s.pred_layers; ++u) {
    const int il = static_cast<int>(u);
    w.random(indexed(kPredLstmWx, il), {H, 4 * H}, 0.5f);
    w.random(indexed(kPredLstmWh, il), {H, 4 * H}, 0.5f);
    w.random(indexed(kPredLstmBias, il), {4 * H}, 0.2f);
  }
  w.random(kJointEncWeight, {d, J}, 0.5f);
  w.random(kJointEncBias, {J}, 0.2f);
  w.random(kJointPredWeight, {H, J}, 0.5f);
  w.random(kJointPredBias, {J}, 0.2f);
  w.random(kJointOutWeight, {J, V + E}, s.joint_out_scale);
  std::vector<float> out_b = random_values(static_cast<size_t>(V + E), 999, 0.5f);
  out_b[static_cast<size_t>(V - 1)] += s.blank_bias;
  w.put(kJointOutBias, {V + E}, out_b);
}

void fill_cache_aware_parakeet_model(GgufBuilder& b) {
  ParakeetSpec spec;
  spec.head = "rnnt";
  spec.att_style = "chunked_limited";
  spec.att_left = 4;
  spec.att_right = 1;
  fill_parakeet_model(b, spec);
  b.set_i32_array(names::kEncAttContextSizeChoices, {4, 1, 4, 0});
  b.set_i32(names::kEncConvContextLeft, 2);
  b.set_i32(names::kEncConvContextRight, 0);
  b.set_i32(names::kEncSamplingFramesFirst, 1);
  b.set_str(names::kFrontendNormalize, "none");
}

}  // namespace velto::engine_testing
