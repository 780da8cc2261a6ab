/*
 * Writes a complete tiny parakeet GGUF model, metadata keys first and random tensors after, shaped
 * by a spec. The encoder tensors come from a function of their own, which takes plain dimensions;
 * prompt, speaker kernel and head tensors follow it. Tensors written through pk_random take their
 * seed from one shared writer, so adding or moving such a write changes the values of those after
 * it. The blank token is appended last to the vocabulary, and the head's bias relies on that
 * place.
 */
#include "engine/models/parakeet/parakeet_test_model.h"

#include <cmath>
#include <fstream>

#include "engine/models/parakeet/names.h"

namespace velto::engine_testing {
namespace {

namespace names = transcribe::parakeet::names;
using names::indexed;

// Random values from the writer's next seed, with a last value moved by `add_last`, stored as
// `type` when they are more than `large_from`.
void pk_random(TensorWriter& w, const std::string& name, const std::vector<int64_t>& ne, float scale, ggml_type large,
               size_t large_from = 65536, float add_last = 0.0f) {
  size_t n = 1;
  for (int64_t e : ne) n *= static_cast<size_t>(e);
  std::vector<float> v = random_values(n, w.next_seed(), scale);
  v.back() += add_last;
  // The comparison is strict: exactly 65536 values stay F32 with the default limit, and 65537 take
  // the large type.
  w.put(name, v.size() > large_from ? large : GGML_TYPE_F32, ne, v);
}

}  // namespace

void write_fastconformer_encoder(TensorWriter& w, const FastConformerTensors& s) {
  using namespace names;
  const int64_t c = s.channels, d = s.d_model, f = s.d_ff, k = s.conv_kernel, h = s.n_heads;
  int64_t F3 = s.n_mels;
  // The width left after three stride-2 stages, which must agree with the padding
  // conformer_pre_encode uses. 16 mel bins shrink to 8, 4, 2 with symmetric padding and to 9, 5, 3
  // with causal padding, so with 4 channels the output matrix takes 8 or 12 inputs.
  for (int i = 0; i < 3; ++i) F3 = s.causal_subsampling ? F3 / 2 + 1 : (F3 - 1) / 2 + 1;
  const auto vec = [&](const std::string& name, int64_t n, float scale) {
    pk_random(w, name, {n}, scale, GGML_TYPE_F32);
  };
  const auto matrix = [&](const std::string& name, const std::vector<int64_t>& ne, float scale) {
    pk_random(w, name, ne, scale, s.matrix_type, s.large_from);
  };
  const auto conv = [&](const std::string& name, const std::vector<int64_t>& ne, float scale) {
    pk_random(w, name, ne, scale, s.conv_type, s.large_from);
  };
  conv(kPreConv0Weight, {3, 3, 1, c}, 0.5f);
  vec(kPreConv0Bias, c, 0.1f);
  conv(kPreConv2Weight, {3, 3, 1, c}, 0.5f);
  vec(kPreConv2Bias, c, 0.1f);
  conv(kPreConv3Weight, {1, 1, c, c}, 0.5f);
  vec(kPreConv3Bias, c, 0.1f);
  conv(kPreConv5Weight, {3, 3, 1, c}, 0.5f);
  vec(kPreConv5Bias, c, 0.1f);
  conv(kPreConv6Weight, {1, 1, c, c}, 0.5f);
  vec(kPreConv6Bias, c, 0.1f);
  matrix(kPreOutWeight, {c * F3, d}, 0.3f);
  vec(kPreOutBias, d, 0.1f);
  for (uint32_t u = 0; u < s.n_layers; ++u) {
    const int il = static_cast<int>(u);
    for (const auto& [weight, bias] : {std::pair{kNormFf1Weight, kNormFf1Bias}, std::pair{kNormAttnWeight, kNormAttnBias},
                                       std::pair{kNormConvWeight, kNormConvBias}, std::pair{kNormFf2Weight, kNormFf2Bias},
                                       std::pair{kNormOutWeight, kNormOutBias}}) {
      w.around(indexed(weight, il), d);
      vec(indexed(bias, il), d, 0.1f);
    }
    for (const auto& [linear1, linear2] :
         {std::pair{kFf1Linear1Weight, kFf1Linear2Weight}, std::pair{kFf2Linear1Weight, kFf2Linear2Weight}}) {
      matrix(indexed(linear1, il), {d, f}, 0.3f);
      matrix(indexed(linear2, il), {f, d}, 0.3f);
    }
    for (const char* n : {kAttnQWeight, kAttnKWeight, kAttnVWeight, kAttnOutWeight, kAttnPosWeight}) {
      matrix(indexed(n, il), {d, d}, 0.3f);
    }
    // One bias vector per head: width 16 with 2 heads gives {8, 2}. The heads must divide d_model
    // evenly for the parts to cover it.
    pk_random(w, indexed(kAttnPosBiasU, il), {d / h, h}, 0.2f, GGML_TYPE_F32);
    pk_random(w, indexed(kAttnPosBiasV, il), {d / h, h}, 0.2f, GGML_TYPE_F32);
    // The first pointwise kernel doubles the channels and the depthwise one takes d again, since
    // the gated linear unit of a conformer convolution halves them in between.
    conv(indexed(kConvPointwise1Weight, il), {1, d, 2 * d}, 0.3f);
    conv(indexed(kConvDepthwiseWeight, il), {k, 1, d}, 0.5f);
    conv(indexed(kConvPointwise2Weight, il), {1, d, d}, 0.3f);
    // Batch norm divides by the root of the variance: with bn_var 0.04 the weights centre on 0.2
    // and the divisor is about 0.2. A layer norm reads no stored variance, so its weights centre
    // on 1.
    w.around(indexed(kConvNormWeight, il), d, s.batch_norm ? std::sqrt(s.bn_var) : 1.0f);
    vec(indexed(kConvNormBias, il), d, 0.1f);
    if (s.batch_norm) {
      vec(indexed(kConvNormRunningMean, il), d, 0.2f);
      w.around(indexed(kConvNormRunningVar, il), d, s.bn_var);
    }
    // The flag covers the feed-forward, attention and convolution biases only. Norm and
    // subsampling biases are written above either way, and kAttnPosWeight gets no bias in either
    // case.
    if (s.use_bias) {
      for (const char* n : {kFf1Linear1Bias, kFf2Linear1Bias}) vec(indexed(n, il), f, 0.1f);
      for (const char* n : {kFf1Linear2Bias, kFf2Linear2Bias, kAttnQBias, kAttnKBias, kAttnVBias, kAttnOutBias,
                            kConvDepthwiseBias, kConvPointwise2Bias}) {
        vec(indexed(n, il), d, 0.1f);
      }
      vec(indexed(kConvPointwise1Bias, il), 2 * d, 0.1f);
    }
  }
}

void fill_parakeet_model(GgufBuilder& b, const ParakeetSpec& s, const std::filesystem::path& dump_dir) {
  using namespace names;
  b.set_str("general.architecture", kArchitecture);
  b.set_str("tokenizer.ggml.model", "unigram");
  std::vector<std::string> pieces = s.pieces;
  // The blank takes the last id, V - 1: six default pieces give V = 7 and blank id 6. The bias
  // offsets at the end count on this.
  pieces.push_back("<blank>");
  b.set_str_array("tokenizer.ggml.tokens", pieces);
  const int64_t V = static_cast<int64_t>(pieces.size());

  b.set_u32(kEncNLayers, s.n_layers);
  b.set_u32(kEncDModel, s.d_model);
  b.set_u32(kEncNHeads, s.n_heads);
  b.set_u32(kEncDFf, s.d_ff);
  b.set_u32(kEncConvKernel, s.conv_kernel);
  // Fixed at 8 because the encoder writer lays out three halving stages whatever the spec says.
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
  // At 16 kHz a hop of 160 samples is 10 ms and a window of 400 is 25 ms, so after 8x subsampling
  // an encoder frame spans 80 ms. The upper mel edge of 8000 Hz is half the sample rate.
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

  TensorWriter w(b, dump_dir, s.seed);
  if (!dump_dir.empty()) {
    // The numpy reference finds every tensor through the same names as the loader.
    std::ofstream table(dump_dir / "names.txt");
    write_name_table(table);
  }
  write_fastconformer_encoder(w, {.n_layers = s.n_layers,
                                  .d_model = s.d_model,
                                  .n_heads = s.n_heads,
                                  .d_ff = s.d_ff,
                                  .conv_kernel = s.conv_kernel,
                                  .channels = s.channels,
                                  .n_mels = s.n_mels,
                                  .use_bias = s.use_bias,
                                  .batch_norm = s.conv_norm == "batch_norm",
                                  .bn_var = s.bn_var,
                                  .causal_subsampling = s.att_style == "chunked_limited",
                                  .matrix_type = s.large_type,
                                  .conv_type = s.large_type});
  const int64_t d = s.d_model;
  const auto random = [&](const std::string& name, const std::vector<int64_t>& ne, float scale, float add_last = 0.0f) {
    pk_random(w, name, ne, scale, s.large_type, 65536, add_last);
  };
  if (s.num_prompts > 0) {
    // P is the one-hot width, which the first layer takes in addition to the d values of a frame.
    // The second locale has index 1, so it is in range from num_prompts 2 on.
    const int64_t P = s.num_prompts, Q = 8;
    b.set_u32(kPromptNumPrompts, s.num_prompts);
    b.set_u32(kPromptHidden, static_cast<uint32_t>(Q));
    b.set_str(kPromptField, "target_lang");
    b.set_str(kPromptActivation, "relu");
    b.set_str_array(kPromptLocales, {"en-US", "de-DE"});
    b.set_i32_array(kPromptIndices, {0, 1});
    random(kPromptMlp0Weight, {d + P, Q}, 0.5f);
    random(kPromptMlp0Bias, {Q}, 0.1f);
    random(kPromptMlp2Weight, {Q, d}, 0.5f);
    random(kPromptMlp2Bias, {d}, 0.1f);
  }
  if (!s.spk_kernel_layers.empty()) {
    b.set_i32_array(kEncSpkKernelLayers, s.spk_kernel_layers);
    b.set_str(kEncSpkKernelType, "ff");
    b.set_bool(kEncAddBgSpkKernel, s.bg_kernel);
    for (int32_t layer : s.spk_kernel_layers) {
      random(indexed(kSpkKernel0Weight, layer), {d, d}, 0.3f);
      random(indexed(kSpkKernel0Bias, layer), {d}, 0.2f);
      random(indexed(kSpkKernel3Weight, layer), {d, d}, 0.3f);
      random(indexed(kSpkKernel3Bias, layer), {d}, 0.2f);
      if (!s.bg_kernel) continue;
      random(indexed(kBgSpkKernel0Weight, layer), {d, d}, 0.3f);
      random(indexed(kBgSpkKernel0Bias, layer), {d}, 0.4f);
      random(indexed(kBgSpkKernel3Weight, layer), {d, d}, 0.3f);
      random(indexed(kBgSpkKernel3Bias, layer), {d}, 0.2f);
    }
  }
  if (!transducer) {
    random(kCtcWeight, {1, d, V}, s.joint_out_scale);
    random(kCtcBias, {V}, 0.5f, s.blank_bias);
    return;
  }
  const int64_t H = s.pred_hidden, J = s.joint_hidden;
  const int64_t E = s.head == "tdt" ? static_cast<int64_t>(s.durations.size()) : 0;
  random(kPredEmbedWeight, {H, V}, 1.0f);
  for (uint32_t u = 0; u < s.pred_layers; ++u) {
    const int il = static_cast<int>(u);
    // Four LSTM gates share one matrix, so a hidden size of 8 gives 32 rows.
    random(indexed(kPredLstmWx, il), {H, 4 * H}, 0.5f);
    random(indexed(kPredLstmWh, il), {H, 4 * H}, 0.5f);
    random(indexed(kPredLstmBias, il), {4 * H}, 0.2f);
  }
  random(kJointEncWeight, {d, J}, 0.5f);
  random(kJointEncBias, {J}, 0.2f);
  random(kJointPredWeight, {H, J}, 0.5f);
  random(kJointPredBias, {J}, 0.2f);
  random(kJointOutWeight, {J, V + E}, s.joint_out_scale);
  // With tdt the duration outputs follow the tokens, so the blank is not the last bias and
  // pk_random's add_last cannot reach it: with V = 7 and E = 5 it is index 6 of 12. The fixed seed
  // 999 makes the values before the offset independent of the spec's seed.
  std::vector<float> out_b = random_values(static_cast<size_t>(V + E), 999, 0.5f);
  out_b[static_cast<size_t>(V - 1)] += s.blank_bias;
  w.put(kJointOutBias, GGML_TYPE_F32, {V + E}, out_b);
}

void fill_cache_aware_parakeet_model(GgufBuilder& b) {
  ParakeetSpec spec;
  spec.head = "rnnt";
  spec.att_style = "chunked_limited";
  spec.att_left = 4;
  spec.att_right = 1;
  fill_parakeet_model(b, spec);
  // The choices are left and right contexts flattened in pairs, here (4, 1) and (4, 0).
  b.set_i32_array(names::kEncAttContextSizeChoices, {4, 1, 4, 0});
  // Two frames of past and none of future fill the default kernel of 3 together with the current
  // frame.
  b.set_i32(names::kEncConvContextLeft, 2);
  b.set_i32(names::kEncConvContextRight, 0);
  b.set_i32(names::kEncSamplingFramesFirst, 1);
  // fill_parakeet_model has already written per_feature under this key, so the replacement must
  // come after that call.
  b.set_str(names::kFrontendNormalize, "none");
}

}  // namespace velto::engine_testing
