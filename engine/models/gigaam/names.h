/*
 * Holds the strings as inline constexpr arrays, so all including files share one definition of
 * each. Metadata keys are used as they stand, while tensor names of numbered layers are patterns
 * that indexed() completes. kTensorTable lists the tensor constants again, paired with their
 * identifiers, and write_name_table prints that list; the metadata keys are not in it. A new
 * tensor constant therefore needs a table entry too, or the numpy reference will not learn its
 * name. Changing a string changes the file format: files written with the old name no longer
 * match.
 */
#pragma once
// Every name a gigaam model file uses, written once: the metadata keys the loader reads and the
// tensor names it binds. The loader, the test-model writer and (through write_name_table) the
// numpy reference all take them from here.
//
// A "%d" in a tensor name stands for a layer index; fill it with indexed().

#include <cstdio>
#include <ostream>
#include <string>

namespace transcribe::gigaam::names {

// Serves as the general.architecture value in test models, as the name in kGigaamOps and as the
// label handed to the shared readers.
inline constexpr char kArchitecture[] = "gigaam";

// ---- Metadata keys ---------------------------------------------------------------------------

inline constexpr char kHeadKind[] = "stt.gigaam.head_kind";
// Counts the "enc.blocks." parts; part_counts pairs this key with that prefix.
inline constexpr char kEncNLayers[] = "stt.gigaam.encoder.n_layers";
// Must be a multiple of n_heads.
inline constexpr char kEncDModel[] = "stt.gigaam.encoder.d_model";
inline constexpr char kEncNHeads[] = "stt.gigaam.encoder.n_heads";
inline constexpr char kEncDFf[] = "stt.gigaam.encoder.d_ff";
inline constexpr char kEncConvKernel[] = "stt.gigaam.encoder.conv_kernel";
inline constexpr char kEncSubsamplingFactor[] = "stt.gigaam.encoder.subsampling_factor";
// Must be odd, or the subsampled length would not match the graph's other inputs.
inline constexpr char kEncSubsKernelSize[] = "stt.gigaam.encoder.subs_kernel_size";
// The one encoder size that may be 0, which means no limit.
inline constexpr char kEncPosEmbMaxLen[] = "stt.gigaam.encoder.pos_emb_max_len";
// Must equal kFrontendNumMels, because the first convolution reads the mel rows directly.
inline constexpr char kEncFeatIn[] = "stt.gigaam.encoder.feat_in";
// "rotary" is the only value the loader accepts.
inline constexpr char kEncSelfAttentionModel[] = "stt.gigaam.encoder.self_attention_model";
// "layer_norm" is the only value the loader accepts.
inline constexpr char kEncConvNormType[] = "stt.gigaam.encoder.conv_norm_type";
// The predictor and joint keys are read for an "rnnt" head only; a CTC file can leave them out.
inline constexpr char kPredictorHidden[] = "stt.gigaam.predictor.hidden";
// Counts the "pred.lstm." parts and must be at least 1 for an "rnnt" head.
inline constexpr char kPredictorNLayers[] = "stt.gigaam.predictor.n_layers";
// Must equal kJointNumClasses.
inline constexpr char kPredictorVocab[] = "stt.gigaam.predictor.vocab";
inline constexpr char kJointHidden[] = "stt.gigaam.joint.hidden";
// Includes the blank as the last class, so a model with 5 pieces and a blank stores 6.
inline constexpr char kJointNumClasses[] = "stt.gigaam.joint.num_classes";
inline constexpr char kJointActivation[] = "stt.gigaam.joint.activation";
// This key and the next are read for a "ctc" head only. The value must equal d_model, since the
// head works directly on the encoder's output.
inline constexpr char kHeadFeatIn[] = "stt.gigaam.head.feat_in";
// Includes the blank as the last class, as kJointNumClasses does.
inline constexpr char kHeadNumClasses[] = "stt.gigaam.head.num_classes";
// The front-end keys sit under "stt.frontend.", without the family's name in the path.
inline constexpr char kFrontendType[] = "stt.frontend.type";
inline constexpr char kFrontendNumMels[] = "stt.frontend.num_mels";
inline constexpr char kFrontendSampleRate[] = "stt.frontend.sample_rate";
inline constexpr char kFrontendNFft[] = "stt.frontend.n_fft";
// May not exceed n_fft, since each windowed frame is placed in a buffer of n_fft samples.
inline constexpr char kFrontendWinLength[] = "stt.frontend.win_length";
inline constexpr char kFrontendHopLength[] = "stt.frontend.hop_length";
inline constexpr char kFrontendWindow[] = "stt.frontend.window";
inline constexpr char kFrontendNormalize[] = "stt.frontend.normalize";
inline constexpr char kFrontendDither[] = "stt.frontend.dither";
inline constexpr char kFrontendPreEmphasis[] = "stt.frontend.pre_emphasis";
inline constexpr char kFrontendFMin[] = "stt.frontend.f_min";
inline constexpr char kFrontendFMax[] = "stt.frontend.f_max";
// Optional, unlike the other front-end keys: a file without it is read as false.
inline constexpr char kFrontendCenter[] = "stt.frontend.center";
inline constexpr char kFrontendMelNorm[] = "stt.frontend.mel_norm";
inline constexpr char kFrontendLogClampMin[] = "stt.frontend.log_clamp_min";
inline constexpr char kFrontendLogClampMax[] = "stt.frontend.log_clamp_max";

// ---- Weight tensors ----------------------------------------------------------------------------

inline constexpr char kMelFilterbank[] = "frontend.mel_filterbank";
// One value per sample of the window, so win_length values in all.
inline constexpr char kWindow[] = "frontend.window";
// Two stride-2 one-dimensional convolutions over time.
inline constexpr char kPreConv0Weight[] = "enc.pre_encode.conv.0.weight";
inline constexpr char kPreConv0Bias[] = "enc.pre_encode.conv.0.bias";
// The numbers jump from 0 to 2: position 1 has no tensor, so the second convolution is "conv.2".
inline constexpr char kPreConv2Weight[] = "enc.pre_encode.conv.2.weight";
inline constexpr char kPreConv2Bias[] = "enc.pre_encode.conv.2.bias";
// Conformer block %d.
inline constexpr char kNormFf1Weight[] = "enc.blocks.%d.norm_ff1.weight";
inline constexpr char kNormFf1Bias[] = "enc.blocks.%d.norm_ff1.bias";
// Shapes here and below are in ggml order, input width first, as the test model writes them. This
// one is {d_model, d_ff}, and linear2 is {d_ff, d_model}; the second feed-forward module, ff2, has
// the same shapes.
inline constexpr char kFf1Linear1Weight[] = "enc.blocks.%d.ff1.linear1.weight";
inline constexpr char kFf1Linear1Bias[] = "enc.blocks.%d.ff1.linear1.bias";
inline constexpr char kFf1Linear2Weight[] = "enc.blocks.%d.ff1.linear2.weight";
inline constexpr char kFf1Linear2Bias[] = "enc.blocks.%d.ff1.linear2.bias";
inline constexpr char kNormConvWeight[] = "enc.blocks.%d.norm_conv.weight";
inline constexpr char kNormConvBias[] = "enc.blocks.%d.norm_conv.bias";
// A kernel of width 1 with shape {1, d_model, 2 * d_model}: it doubles the channels.
inline constexpr char kConvPointwise1Weight[] = "enc.blocks.%d.conv.pointwise1.weight";
inline constexpr char kConvPointwise1Bias[] = "enc.blocks.%d.conv.pointwise1.bias";
// Shape {conv_kernel, 1, d_model}: one filter per channel, with no mixing between channels.
inline constexpr char kConvDepthwiseWeight[] = "enc.blocks.%d.conv.depthwise.weight";
inline constexpr char kConvDepthwiseBias[] = "enc.blocks.%d.conv.depthwise.bias";
// The layer norm inside the convolution module, apart from norm_conv. Its weight and bias hold
// d_model values each.
inline constexpr char kConvLnWeight[] = "enc.blocks.%d.conv.ln.weight";
inline constexpr char kConvLnBias[] = "enc.blocks.%d.conv.ln.bias";
inline constexpr char kConvPointwise2Weight[] = "enc.blocks.%d.conv.pointwise2.weight";
inline constexpr char kConvPointwise2Bias[] = "enc.blocks.%d.conv.pointwise2.bias";
inline constexpr char kNormAttnWeight[] = "enc.blocks.%d.norm_attn.weight";
inline constexpr char kNormAttnBias[] = "enc.blocks.%d.norm_attn.bias";
// The four attention matrices are each {d_model, d_model} and cover all heads together, so the
// head count shows only in the metadata and not in any shape.
inline constexpr char kAttnQWeight[] = "enc.blocks.%d.attn.linear_q.weight";
inline constexpr char kAttnQBias[] = "enc.blocks.%d.attn.linear_q.bias";
inline constexpr char kAttnKWeight[] = "enc.blocks.%d.attn.linear_k.weight";
inline constexpr char kAttnKBias[] = "enc.blocks.%d.attn.linear_k.bias";
inline constexpr char kAttnVWeight[] = "enc.blocks.%d.attn.linear_v.weight";
inline constexpr char kAttnVBias[] = "enc.blocks.%d.attn.linear_v.bias";
inline constexpr char kAttnOutWeight[] = "enc.blocks.%d.attn.linear_out.weight";
inline constexpr char kAttnOutBias[] = "enc.blocks.%d.attn.linear_out.bias";
inline constexpr char kNormFf2Weight[] = "enc.blocks.%d.norm_ff2.weight";
inline constexpr char kNormFf2Bias[] = "enc.blocks.%d.norm_ff2.bias";
inline constexpr char kFf2Linear1Weight[] = "enc.blocks.%d.ff2.linear1.weight";
inline constexpr char kFf2Linear1Bias[] = "enc.blocks.%d.ff2.linear1.bias";
inline constexpr char kFf2Linear2Weight[] = "enc.blocks.%d.ff2.linear2.weight";
inline constexpr char kFf2Linear2Bias[] = "enc.blocks.%d.ff2.linear2.bias";
inline constexpr char kNormOutWeight[] = "enc.blocks.%d.norm_out.weight";
inline constexpr char kNormOutBias[] = "enc.blocks.%d.norm_out.bias";
// CTC head.
inline constexpr char kCtcWeight[] = "head.ctc.weight";
// One value per class; the last belongs to the blank.
inline constexpr char kCtcBias[] = "head.ctc.bias";
// RNN-T head: predictor (embedding and LSTM layers %d) and joint network.
inline constexpr char kPredEmbedWeight[] = "pred.embed.weight";
// For a predictor width of H, this matrix and the next are both {H, 4 * H}: one block of H outputs
// for each of the LSTM's three gates and one for the cell candidate. A single bias of 4 * H values
// serves both.
inline constexpr char kPredLstmWx[] = "pred.lstm.%d.Wx";
inline constexpr char kPredLstmWh[] = "pred.lstm.%d.Wh";
inline constexpr char kPredLstmBias[] = "pred.lstm.%d.bias";
// Shape {d_model, joint_hidden}. The predictor's projection below is {pred_hidden, joint_hidden},
// so both sides arrive at the same width.
inline constexpr char kJointEncWeight[] = "joint.enc.weight";
inline constexpr char kJointEncBias[] = "joint.enc.bias";
inline constexpr char kJointPredWeight[] = "joint.pred.weight";
inline constexpr char kJointPredBias[] = "joint.pred.bias";
// Maps joint_hidden values to one score per class, the blank last.
inline constexpr char kJointOutWeight[] = "joint.out.weight";
inline constexpr char kJointOutBias[] = "joint.out.bias";

// ---- The name table the numpy reference reads ---------------------------------------------------

struct NamedTensor {
  const char* id;    // the constant's name above
  const char* name;  // the tensor name ("%d" for a layer index)
};

// #constant turns the identifier itself into the id string, so an id cannot drift from the
// constant it names. The macro is undefined after the table.
#define VELTO_GIGAAM_NAME(constant) NamedTensor{#constant, constant}
// The entries point at the arrays above, which live for the whole program, so nothing is copied or
// freed. Their order only sets the order of the printed lines.
inline constexpr NamedTensor kTensorTable[] = {
    VELTO_GIGAAM_NAME(kMelFilterbank),        VELTO_GIGAAM_NAME(kWindow),
    VELTO_GIGAAM_NAME(kPreConv0Weight),       VELTO_GIGAAM_NAME(kPreConv0Bias),
    VELTO_GIGAAM_NAME(kPreConv2Weight),       VELTO_GIGAAM_NAME(kPreConv2Bias),
    VELTO_GIGAAM_NAME(kNormFf1Weight),        VELTO_GIGAAM_NAME(kNormFf1Bias),
    VELTO_GIGAAM_NAME(kFf1Linear1Weight),     VELTO_GIGAAM_NAME(kFf1Linear1Bias),
    VELTO_GIGAAM_NAME(kFf1Linear2Weight),     VELTO_GIGAAM_NAME(kFf1Linear2Bias),
    VELTO_GIGAAM_NAME(kNormConvWeight),       VELTO_GIGAAM_NAME(kNormConvBias),
    VELTO_GIGAAM_NAME(kConvPointwise1Weight), VELTO_GIGAAM_NAME(kConvPointwise1Bias),
    VELTO_GIGAAM_NAME(kConvDepthwiseWeight),  VELTO_GIGAAM_NAME(kConvDepthwiseBias),
    VELTO_GIGAAM_NAME(kConvLnWeight),         VELTO_GIGAAM_NAME(kConvLnBias),
    VELTO_GIGAAM_NAME(kConvPointwise2Weight), VELTO_GIGAAM_NAME(kConvPointwise2Bias),
    VELTO_GIGAAM_NAME(kNormAttnWeight),       VELTO_GIGAAM_NAME(kNormAttnBias),
    VELTO_GIGAAM_NAME(kAttnQWeight),          VELTO_GIGAAM_NAME(kAttnQBias),
    VELTO_GIGAAM_NAME(kAttnKWeight),          VELTO_GIGAAM_NAME(kAttnKBias),
    VELTO_GIGAAM_NAME(kAttnVWeight),          VELTO_GIGAAM_NAME(kAttnVBias),
    VELTO_GIGAAM_NAME(kAttnOutWeight),        VELTO_GIGAAM_NAME(kAttnOutBias),
    VELTO_GIGAAM_NAME(kNormFf2Weight),        VELTO_GIGAAM_NAME(kNormFf2Bias),
    VELTO_GIGAAM_NAME(kFf2Linear1Weight),     VELTO_GIGAAM_NAME(kFf2Linear1Bias),
    VELTO_GIGAAM_NAME(kFf2Linear2Weight),     VELTO_GIGAAM_NAME(kFf2Linear2Bias),
    VELTO_GIGAAM_NAME(kNormOutWeight),        VELTO_GIGAAM_NAME(kNormOutBias),
    VELTO_GIGAAM_NAME(kCtcWeight),            VELTO_GIGAAM_NAME(kCtcBias),
    VELTO_GIGAAM_NAME(kPredEmbedWeight),      VELTO_GIGAAM_NAME(kPredLstmWx),
    VELTO_GIGAAM_NAME(kPredLstmWh),           VELTO_GIGAAM_NAME(kPredLstmBias),
    VELTO_GIGAAM_NAME(kJointEncWeight),       VELTO_GIGAAM_NAME(kJointEncBias),
    VELTO_GIGAAM_NAME(kJointPredWeight),      VELTO_GIGAAM_NAME(kJointPredBias),
    VELTO_GIGAAM_NAME(kJointOutWeight),       VELTO_GIGAAM_NAME(kJointOutBias),
};
#undef VELTO_GIGAAM_NAME

// The name is used as the printf format, so pass only constants from this header, with at most one
// "%d". indexed(kNormFf1Weight, 3) gives "enc.blocks.3.norm_ff1.weight"; a name without "%d" comes
// back unchanged. The buffer holds 127 characters and the terminator, and a longer result would be
// cut off without an error.
inline std::string indexed(const char* name, int index) {
  char out[128];
  std::snprintf(out, sizeof out, name, index);
  return out;
}

// The table as "id name" lines, the file the numpy reference reads its names from.
inline void write_name_table(std::ostream& out) {
  // Names are streamed as text and not as formats, so "%d" stays in the output for the reader to
  // fill in: "kPredLstmWx pred.lstm.%d.Wx". No id or name contains a space, so the first space on
  // a line separates the two.
  for (const NamedTensor& t : kTensorTable) out << t.id << ' ' << t.name << '\n';
}

}  // namespace transcribe::gigaam::names
