/*
 * Holds the strings that tie the code to a medasr model file, as compile-time constants, plus two
 * helpers that work on them. Tensor names come in two forms: whole names, and for encoder blocks a
 * numbered prefix with suffixes that are joined to it at bind time. bind_weights looks tensors up
 * through these constants, while the table near the end lists the same constants for export as
 * plain text. A string changed here changes both the lookup and the exported table.
 */
#pragma once
// Every name a medasr model file uses, written once: the metadata keys the loader reads and the
// tensor names it binds. The loader, the test-model writer and (through write_name_table) the
// numpy reference all take them from here.
//
// A "%d" in a tensor name stands for a block index; fill it with indexed().

#include <cstdio>
#include <ostream>
#include <string>

namespace transcribe::medasr::names {

// Also handed to the WeightBinder in bind_weights, next to the context whose tensors it looks up.
inline constexpr char kArchitecture[] = "medasr";

// ---- Metadata keys ---------------------------------------------------------------------------

inline constexpr char kEncNLayers[] = "stt.medasr.encoder.n_layers";
inline constexpr char kEncHidden[] = "stt.medasr.encoder.hidden";
inline constexpr char kEncNHeads[] = "stt.medasr.encoder.n_heads";
inline constexpr char kEncNKvHeads[] = "stt.medasr.encoder.n_kv_heads";
inline constexpr char kEncHeadDim[] = "stt.medasr.encoder.head_dim";
inline constexpr char kEncIntermediate[] = "stt.medasr.encoder.intermediate";
inline constexpr char kEncHiddenAct[] = "stt.medasr.encoder.hidden_act";
inline constexpr char kEncConvKernel[] = "stt.medasr.encoder.conv_kernel";
inline constexpr char kEncConvResidualW0[] = "stt.medasr.encoder.conv_residual_w0";
inline constexpr char kEncConvResidualW1[] = "stt.medasr.encoder.conv_residual_w1";
inline constexpr char kEncFfResidualW0[] = "stt.medasr.encoder.ff_residual_w0";
inline constexpr char kEncFfResidualW1[] = "stt.medasr.encoder.ff_residual_w1";
inline constexpr char kEncLayerNormEps[] = "stt.medasr.encoder.layer_norm_eps";
inline constexpr char kEncMaxPosEmb[] = "stt.medasr.encoder.max_pos_emb";
inline constexpr char kEncBatchNormMomentum[] = "stt.medasr.encoder.batch_norm_momentum";
inline constexpr char kEncRopeTheta[] = "stt.medasr.encoder.rope_theta";
inline constexpr char kEncRopeType[] = "stt.medasr.encoder.rope_type";
inline constexpr char kEncNumMelBins[] = "stt.medasr.encoder.num_mel_bins";
inline constexpr char kEncSubKernel[] = "stt.medasr.encoder.sub_kernel";
inline constexpr char kEncSubStride[] = "stt.medasr.encoder.sub_stride";
inline constexpr char kEncSubChannels[] = "stt.medasr.encoder.sub_channels";
inline constexpr char kEncSubNLayers[] = "stt.medasr.encoder.sub_n_layers";
inline constexpr char kCtcVocabSize[] = "stt.medasr.ctc.vocab_size";
inline constexpr char kCtcBlankId[] = "stt.medasr.ctc.blank_id";
// From here on the keys sit under stt.frontend, without the family name that the encoder and CTC
// keys carry.
inline constexpr char kFrontendType[] = "stt.frontend.type";
inline constexpr char kFrontendSampleRate[] = "stt.frontend.sample_rate";
inline constexpr char kFrontendNumMels[] = "stt.frontend.num_mels";
inline constexpr char kFrontendNFft[] = "stt.frontend.n_fft";
inline constexpr char kFrontendWinLength[] = "stt.frontend.win_length";
inline constexpr char kFrontendHopLength[] = "stt.frontend.hop_length";
inline constexpr char kFrontendWindow[] = "stt.frontend.window";
inline constexpr char kFrontendNormalize[] = "stt.frontend.normalize";
inline constexpr char kFrontendPadMode[] = "stt.frontend.pad_mode";
inline constexpr char kFrontendMelNorm[] = "stt.frontend.mel_norm";
inline constexpr char kFrontendLogClampMin[] = "stt.frontend.log_clamp_min";
inline constexpr char kFrontendMelLowerHz[] = "stt.frontend.mel_lower_hz";
inline constexpr char kFrontendMelUpperHz[] = "stt.frontend.mel_upper_hz";

// ---- Weight tensors ----------------------------------------------------------------------------

inline constexpr char kMelFilterbank[] = "frontend.mel_filterbank";
// Bound with win_length elements, not n_fft.
inline constexpr char kWindow[] = "frontend.window";
inline constexpr char kDense0Weight[] = "enc.subsampling.dense_0.weight";
inline constexpr char kDense0Bias[] = "enc.subsampling.dense_0.bias";
inline constexpr char kConv0Weight[] = "enc.subsampling.conv_0.weight";
inline constexpr char kConv0Bias[] = "enc.subsampling.conv_0.bias";
// The second convolution changes the channel count from hidden to sub_channels; the first one
// keeps hidden.
inline constexpr char kConv1Weight[] = "enc.subsampling.conv_1.weight";
inline constexpr char kConv1Bias[] = "enc.subsampling.conv_1.bias";
// Takes the sub_channels wide rows back to the hidden width that the encoder blocks use.
inline constexpr char kDense1Weight[] = "enc.subsampling.dense_1.weight";
inline constexpr char kDense1Bias[] = "enc.subsampling.dense_1.bias";
// The prefix of a block's tensors, then their suffixes.
inline constexpr char kBlock[] = "enc.blocks.%d";
// Each suffix starts with its own dot because bind_block appends it directly to the filled prefix:
// block 3 gives "enc.blocks.3" + ".norm_ff1.weight" = "enc.blocks.3.norm_ff1.weight".
inline constexpr char kNormFf1[] = ".norm_ff1.weight";
inline constexpr char kFf1Up[] = ".ff1_up.weight";
inline constexpr char kFf1Down[] = ".ff1_down.weight";
inline constexpr char kNormAttn[] = ".norm_attn.weight";
inline constexpr char kAttnQ[] = ".attn_q.weight";
inline constexpr char kAttnK[] = ".attn_k.weight";
inline constexpr char kAttnV[] = ".attn_v.weight";
inline constexpr char kAttnO[] = ".attn_o.weight";
inline constexpr char kNormConv[] = ".norm_conv.weight";
// This kernel puts out twice the hidden width, while the second pointwise kernel reads the hidden
// width again, so the channels are halved between the two.
inline constexpr char kConvPointwise1[] = ".conv_pointwise1.weight";
inline constexpr char kConvDepthwise[] = ".conv_depthwise.weight";
inline constexpr char kConvPointwise2[] = ".conv_pointwise2.weight";
// The four conv_bn tensors are bound into a BatchNormWeights record of their own and not into the
// layer record like the other suffixes.
inline constexpr char kConvBnWeight[] = ".conv_bn.weight";
inline constexpr char kConvBnBias[] = ".conv_bn.bias";
inline constexpr char kConvBnMean[] = ".conv_bn.running_mean";
inline constexpr char kConvBnVar[] = ".conv_bn.running_var";
inline constexpr char kNormFf2[] = ".norm_ff2.weight";
inline constexpr char kFf2Up[] = ".ff2_up.weight";
inline constexpr char kFf2Down[] = ".ff2_down.weight";
inline constexpr char kNormPost[] = ".norm_post.weight";
// A whole name again: this norm and the two projection tensors below exist once per model, outside
// the blocks.
inline constexpr char kOutNorm[] = "enc.out_norm.weight";
// Bound as a convolution kernel of width 1, so its shape has three dimensions although it acts as
// a plain projection.
inline constexpr char kCtcProjWeight[] = "ctc.proj.weight";
inline constexpr char kCtcProjBias[] = "ctc.proj.bias";

// ---- The name table the numpy reference reads ---------------------------------------------------

struct NamedTensor {
  // The C++ identifier as text, for example "kWindow"; a reader of the table finds an entry by it.
  const char* id;
  // The string itself. Both pointers refer to static storage, so entries can be copied freely.
  const char* name;
};

// Takes the identifier text and the value from one macro argument, so an entry cannot pair a name
// with the wrong string.
#define VELTO_MEDASR_NAME(constant) NamedTensor{#constant, constant}
// Holds tensor names only, no metadata keys. The binding code does not read this table, so a new
// tensor constant has to be added here by hand or it will not be exported.
inline constexpr NamedTensor kTensorTable[] = {
    VELTO_MEDASR_NAME(kMelFilterbank), VELTO_MEDASR_NAME(kWindow),         VELTO_MEDASR_NAME(kDense0Weight),
    VELTO_MEDASR_NAME(kDense0Bias),    VELTO_MEDASR_NAME(kConv0Weight),    VELTO_MEDASR_NAME(kConv0Bias),
    VELTO_MEDASR_NAME(kConv1Weight),   VELTO_MEDASR_NAME(kConv1Bias),      VELTO_MEDASR_NAME(kDense1Weight),
    VELTO_MEDASR_NAME(kDense1Bias),    VELTO_MEDASR_NAME(kBlock),          VELTO_MEDASR_NAME(kNormFf1),
    VELTO_MEDASR_NAME(kFf1Up),         VELTO_MEDASR_NAME(kFf1Down),        VELTO_MEDASR_NAME(kNormAttn),
    VELTO_MEDASR_NAME(kAttnQ),         VELTO_MEDASR_NAME(kAttnK),          VELTO_MEDASR_NAME(kAttnV),
    VELTO_MEDASR_NAME(kAttnO),         VELTO_MEDASR_NAME(kNormConv),       VELTO_MEDASR_NAME(kConvPointwise1),
    VELTO_MEDASR_NAME(kConvDepthwise), VELTO_MEDASR_NAME(kConvPointwise2), VELTO_MEDASR_NAME(kConvBnWeight),
    VELTO_MEDASR_NAME(kConvBnBias),    VELTO_MEDASR_NAME(kConvBnMean),     VELTO_MEDASR_NAME(kConvBnVar),
    VELTO_MEDASR_NAME(kNormFf2),       VELTO_MEDASR_NAME(kFf2Up),          VELTO_MEDASR_NAME(kFf2Down),
    VELTO_MEDASR_NAME(kNormPost),      VELTO_MEDASR_NAME(kOutNorm),        VELTO_MEDASR_NAME(kCtcProjWeight),
    VELTO_MEDASR_NAME(kCtcProjBias),
};
#undef VELTO_MEDASR_NAME

// The name is used as the format string, so it must contain exactly one int conversion: kBlock
// with 3 gives "enc.blocks.3". The result holds at most 127 characters; snprintf cuts anything
// longer and still terminates it.
inline std::string indexed(const char* name, int index) {
  char out[128];
  std::snprintf(out, sizeof out, name, index);
  return out;
}

// Writes one line per entry, such as "kWindow frontend.window". The space can serve as separator
// because neither column contains one. kBlock goes out with its "%d" unfilled and the suffixes
// without a prefix, so the reader has to join them itself.
inline void write_name_table(std::ostream& out) {
  for (const NamedTensor& t : kTensorTable) out << t.id << ' ' << t.name << '\n';
}

}  // namespace transcribe::medasr::names
