#pragma once
// The tensor names of the SAN-M encoder that the Kaldi-feature families' files share: the first
// layer, the main stack, its norm, the second ("tp") stack and its norm. Each family's names.h
// takes them from here. A "%d" in a prefix stands for a layer index.

namespace transcribe::sanm_names {

// Layer prefixes.
inline constexpr char kFirstLayer[] = "enc.encoders0.0";
inline constexpr char kMainLayer[] = "enc.encoders.%d";
inline constexpr char kTpLayer[] = "enc.tp_encoders.%d";
// Suffixes of a layer's 13 tensors, in the order of SanmLayerWeights.
inline constexpr char kNormAttnWeight[] = ".norm_attn.weight";
inline constexpr char kNormAttnBias[] = ".norm_attn.bias";
inline constexpr char kAttnQkvWeight[] = ".attn.qkv.weight";
inline constexpr char kAttnQkvBias[] = ".attn.qkv.bias";
inline constexpr char kAttnOutWeight[] = ".attn.out.weight";
inline constexpr char kAttnOutBias[] = ".attn.out.bias";
inline constexpr char kAttnFsmnWeight[] = ".attn.fsmn.weight";
inline constexpr char kNormFfnWeight[] = ".norm_ffn.weight";
inline constexpr char kNormFfnBias[] = ".norm_ffn.bias";
inline constexpr char kFfnFc1Weight[] = ".ffn.fc1.weight";
inline constexpr char kFfnFc1Bias[] = ".ffn.fc1.bias";
inline constexpr char kFfnFc2Weight[] = ".ffn.fc2.weight";
inline constexpr char kFfnFc2Bias[] = ".ffn.fc2.bias";
// The norms after the two stacks.
inline constexpr char kAfterNormWeight[] = "enc.after_norm.weight";
inline constexpr char kAfterNormBias[] = "enc.after_norm.bias";
inline constexpr char kTpNormWeight[] = "enc.tp_norm.weight";
inline constexpr char kTpNormBias[] = "enc.tp_norm.bias";

}  // namespace transcribe::sanm_names
