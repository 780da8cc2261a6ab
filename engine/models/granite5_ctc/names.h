/*
 * Holds the family's strings as compile-time constants, with two small helpers. Metadata keys are
 * used as they stand, while a block tensor's name is put together from the filled kBlock prefix
 * and one suffix. Tensor names are listed again in kTensorTable, which write_name_table prints, so
 * a new tensor constant also needs a row there. Metadata keys are not part of that table.
 */
#pragma once
// Every name a granite5_ctc model file uses, written once: the metadata keys the loader reads and
// the tensor names it binds. The loader, the test-model writer and (through write_name_table)
// the numpy reference all take them from here.
//
// A "%d" in a tensor name stands for a block index; fill it with indexed().

#include <cstdio>
#include <ostream>
#include <string>

namespace transcribe::granite5_ctc::names {

// The operations table carries this name. It differs from kLabel, which is also the spelling
// inside the metadata keys, so the two cannot be swapped.
inline constexpr char kArchitecture[] = "granite_speech5_ctc";
// The label of every log line and error message of the family.
inline constexpr char kLabel[] = "granite5_ctc";

// ---- Metadata keys ---------------------------------------------------------------------------

inline constexpr char kVariant[] = "stt.variant";
// Also the setting that counts the "enc.blocks." tensors, and the bound for the self-conditioning
// and subsample layers.
inline constexpr char kEncNLayers[] = "stt.granite5_ctc.encoder.n_layers";
inline constexpr char kEncHidden[] = "stt.granite5_ctc.encoder.hidden";
inline constexpr char kEncNHeads[] = "stt.granite5_ctc.encoder.n_heads";
inline constexpr char kEncHeadDim[] = "stt.granite5_ctc.encoder.head_dim";
inline constexpr char kEncIntermediate[] = "stt.granite5_ctc.encoder.intermediate";
// Must equal num_mels times 2 for stacking, and times 2 again with deltas: 8 mels with deltas need
// 32.
inline constexpr char kEncInputDim[] = "stt.granite5_ctc.encoder.input_dim";
// load checks this size and the blank id against the vocabulary.
inline constexpr char kEncOutputDim[] = "stt.granite5_ctc.encoder.output_dim";
// Must be odd.
inline constexpr char kEncConvKernelSize[] = "stt.granite5_ctc.encoder.conv_kernel_size";
// Multiplies hidden to give the channels of the convolution module, the size at which the batch
// norms are folded.
inline constexpr char kEncConvExpansion[] = "stt.granite5_ctc.encoder.conv_expansion";
// From 1 to max_pos_emb + 1.
inline constexpr char kEncContextSize[] = "stt.granite5_ctc.encoder.context_size";
// The largest relative distance in either direction, not the number of rows: 5 means a table of 11
// rows.
inline constexpr char kEncMaxPosEmb[] = "stt.granite5_ctc.encoder.max_pos_emb";
// From 0 to n_layers, both included.
inline constexpr char kEncSelfCondLayer[] = "stt.granite5_ctc.encoder.self_cond_layer";
// An int32 array of zero-based block indices. The file may list them in any order, as the loader
// sorts them.
inline constexpr char kEncSubsampleLayers[] = "stt.granite5_ctc.encoder.subsample_layers";
// Zero is allowed, since the blank may be the first token.
inline constexpr char kBlankId[] = "stt.granite5_ctc.blank_id";
inline constexpr char kFrontendType[] = "stt.frontend.type";
inline constexpr char kFrontendSampleRate[] = "stt.frontend.sample_rate";
inline constexpr char kFrontendNumMels[] = "stt.frontend.num_mels";
// Together with the mel count this fixes the expected size of kMelFilterbank.
inline constexpr char kFrontendNFft[] = "stt.frontend.n_fft";
// Also the number of values expected in the kWindow tensor.
inline constexpr char kFrontendWinLength[] = "stt.frontend.win_length";
inline constexpr char kFrontendHopLength[] = "stt.frontend.hop_length";
// Only 3 is accepted.
inline constexpr char kFrontendDeltaWinLength[] = "stt.frontend.delta_win_length";
// Only 2 is accepted.
inline constexpr char kFrontendStackFactor[] = "stt.frontend.stack_factor";
// Only "hann_periodic" is accepted, although the window values themselves come from the kWindow
// tensor.
inline constexpr char kFrontendWindow[] = "stt.frontend.window";
inline constexpr char kFrontendNormalize[] = "stt.frontend.normalize";
// Optional; "reflect" when absent.
inline constexpr char kFrontendPadMode[] = "stt.frontend.pad_mode";
// Optional; "htk" when absent, and no other value is accepted.
inline constexpr char kFrontendMelNorm[] = "stt.frontend.mel_norm";
inline constexpr char kFrontendDither[] = "stt.frontend.dither";
inline constexpr char kFrontendLogmelFloorDb[] = "stt.frontend.logmel_floor_db";
// Optional; true when absent.
inline constexpr char kFrontendDeltas[] = "stt.frontend.deltas";

// ---- Weight tensors ----------------------------------------------------------------------------

inline constexpr char kInputLinearWeight[] = "enc.input_linear.weight";
inline constexpr char kInputLinearBias[] = "enc.input_linear.bias";
inline constexpr char kCtcProjWeight[] = "enc.ctc_proj.weight";
inline constexpr char kCtcProjBias[] = "enc.ctc_proj.bias";
inline constexpr char kCtcBypassWeight[] = "enc.ctc_bypass.weight";
inline constexpr char kCtcBypassBias[] = "enc.ctc_bypass.bias";
// The prefix of a block's tensors, then their suffixes.
inline constexpr char kBlock[] = "enc.blocks.%d";
// Each suffix starts with its own dot, so it is appended directly to the filled prefix: block 0
// gives "enc.blocks.0.norm_ff1.weight".
inline constexpr char kNormFf1Weight[] = ".norm_ff1.weight";
inline constexpr char kNormFf1Bias[] = ".norm_ff1.bias";
inline constexpr char kFf1Linear1Weight[] = ".ff1.linear1.weight";
inline constexpr char kFf1Linear1Bias[] = ".ff1.linear1.bias";
inline constexpr char kFf1Linear2Weight[] = ".ff1.linear2.weight";
inline constexpr char kFf1Linear2Bias[] = ".ff1.linear2.bias";
inline constexpr char kNormAttnWeight[] = ".norm_attn.weight";
inline constexpr char kNormAttnBias[] = ".norm_attn.bias";
// The q and kv projections have a weight name only; the output projection has a bias as well.
inline constexpr char kAttnQWeight[] = ".attn.q.weight";
inline constexpr char kAttnKvWeight[] = ".attn.kv.weight";
inline constexpr char kAttnOutWeight[] = ".attn.out.weight";
inline constexpr char kAttnOutBias[] = ".attn.out.bias";
// Has 2 * max_pos_emb + 1 rows, with distance 0 at row max_pos_emb.
inline constexpr char kAttnRelPosEmb[] = ".attn.rel_pos_emb.weight";
inline constexpr char kNormConvWeight[] = ".norm_conv.weight";
inline constexpr char kNormConvBias[] = ".norm_conv.bias";
inline constexpr char kConvPointwise1Weight[] = ".conv.pointwise1.weight";
inline constexpr char kConvPointwise1Bias[] = ".conv.pointwise1.bias";
// Has no bias name, unlike the two pointwise convolutions around it.
inline constexpr char kConvDepthwiseWeight[] = ".conv.depthwise.weight";
// The block's batch norm is stored as these four tensors, running statistics included. The loader
// folds them after the upload, with an epsilon fixed in the code.
inline constexpr char kConvBnWeight[] = ".conv.bn.weight";
inline constexpr char kConvBnBias[] = ".conv.bn.bias";
inline constexpr char kConvBnMean[] = ".conv.bn.running_mean";
inline constexpr char kConvBnVar[] = ".conv.bn.running_var";
inline constexpr char kConvPointwise2Weight[] = ".conv.pointwise2.weight";
inline constexpr char kConvPointwise2Bias[] = ".conv.pointwise2.bias";
inline constexpr char kNormFf2Weight[] = ".norm_ff2.weight";
inline constexpr char kNormFf2Bias[] = ".norm_ff2.bias";
inline constexpr char kFf2Linear1Weight[] = ".ff2.linear1.weight";
inline constexpr char kFf2Linear1Bias[] = ".ff2.linear1.bias";
inline constexpr char kFf2Linear2Weight[] = ".ff2.linear2.weight";
inline constexpr char kFf2Linear2Bias[] = ".ff2.linear2.bias";
inline constexpr char kNormOutWeight[] = ".norm_out.weight";
inline constexpr char kNormOutBias[] = ".norm_out.bias";
// This and kWindow are complete names outside the blocks. Their data goes into the front-end
// configuration and not into the encoder weights.
inline constexpr char kMelFilterbank[] = "frontend.mel_filterbank";
inline constexpr char kWindow[] = "frontend.window";

// ---- The name table the numpy reference reads ---------------------------------------------------

struct NamedTensor {
  // The identifier of the C++ constant, which serves as the lookup key; name is the string it
  // holds.
  const char* id;
  const char* name;
};

// The # operator turns the argument into text, so id and constant cannot drift apart: kWindow
// becomes {"kWindow", "frontend.window"}.
#define VELTO_GRANITE5_CTC_NAME(constant) NamedTensor{#constant, constant}
// Kept by hand: a constant left out still compiles but is absent from the written table. kBlock is
// stored with its "%d" unfilled and the suffixes without a prefix, so a reader of the table must
// join them itself.
inline constexpr NamedTensor kTensorTable[] = {
    VELTO_GRANITE5_CTC_NAME(kInputLinearWeight),    VELTO_GRANITE5_CTC_NAME(kInputLinearBias),
    VELTO_GRANITE5_CTC_NAME(kCtcProjWeight),        VELTO_GRANITE5_CTC_NAME(kCtcProjBias),
    VELTO_GRANITE5_CTC_NAME(kCtcBypassWeight),      VELTO_GRANITE5_CTC_NAME(kCtcBypassBias),
    VELTO_GRANITE5_CTC_NAME(kBlock),                VELTO_GRANITE5_CTC_NAME(kNormFf1Weight),
    VELTO_GRANITE5_CTC_NAME(kNormFf1Bias),          VELTO_GRANITE5_CTC_NAME(kFf1Linear1Weight),
    VELTO_GRANITE5_CTC_NAME(kFf1Linear1Bias),       VELTO_GRANITE5_CTC_NAME(kFf1Linear2Weight),
    VELTO_GRANITE5_CTC_NAME(kFf1Linear2Bias),       VELTO_GRANITE5_CTC_NAME(kNormAttnWeight),
    VELTO_GRANITE5_CTC_NAME(kNormAttnBias),         VELTO_GRANITE5_CTC_NAME(kAttnQWeight),
    VELTO_GRANITE5_CTC_NAME(kAttnKvWeight),         VELTO_GRANITE5_CTC_NAME(kAttnOutWeight),
    VELTO_GRANITE5_CTC_NAME(kAttnOutBias),          VELTO_GRANITE5_CTC_NAME(kAttnRelPosEmb),
    VELTO_GRANITE5_CTC_NAME(kNormConvWeight),       VELTO_GRANITE5_CTC_NAME(kNormConvBias),
    VELTO_GRANITE5_CTC_NAME(kConvPointwise1Weight), VELTO_GRANITE5_CTC_NAME(kConvPointwise1Bias),
    VELTO_GRANITE5_CTC_NAME(kConvDepthwiseWeight),  VELTO_GRANITE5_CTC_NAME(kConvBnWeight),
    VELTO_GRANITE5_CTC_NAME(kConvBnBias),           VELTO_GRANITE5_CTC_NAME(kConvBnMean),
    VELTO_GRANITE5_CTC_NAME(kConvBnVar),            VELTO_GRANITE5_CTC_NAME(kConvPointwise2Weight),
    VELTO_GRANITE5_CTC_NAME(kConvPointwise2Bias),   VELTO_GRANITE5_CTC_NAME(kNormFf2Weight),
    VELTO_GRANITE5_CTC_NAME(kNormFf2Bias),          VELTO_GRANITE5_CTC_NAME(kFf2Linear1Weight),
    VELTO_GRANITE5_CTC_NAME(kFf2Linear1Bias),       VELTO_GRANITE5_CTC_NAME(kFf2Linear2Weight),
    VELTO_GRANITE5_CTC_NAME(kFf2Linear2Bias),       VELTO_GRANITE5_CTC_NAME(kNormOutWeight),
    VELTO_GRANITE5_CTC_NAME(kNormOutBias),          VELTO_GRANITE5_CTC_NAME(kMelFilterbank),
    VELTO_GRANITE5_CTC_NAME(kWindow),
};
#undef VELTO_GRANITE5_CTC_NAME

// The name is used as the format string, so it may hold one "%d" and no other conversion. A bare
// suffix comes back unchanged. Results longer than 127 characters would be cut off, which a new
// long name must respect.
inline std::string indexed(const char* name, int index) {
  char out[128];
  std::snprintf(out, sizeof out, name, index);
  return out;
}

// Writes one "id name" line per row in table order, such as "kBlock enc.blocks.%d". None of the
// names contains a space, so a reader can split each line at the blank; new names must keep to
// that.
inline void write_name_table(std::ostream& out) {
  for (const NamedTensor& t : kTensorTable) out << t.id << ' ' << t.name << '\n';
}

}  // namespace transcribe::granite5_ctc::names
