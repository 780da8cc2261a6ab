/*
 * Defines the string constants as compile-time character arrays and exports the tensor part of
 * them as text for a reader outside C++. C++ code uses a constant directly, passing it through
 * indexed() when it holds a layer number. The outside reader gets the same strings along another
 * path: kTensorTable pairs each listed constant's identifier with its value, and
 * write_name_table() prints those pairs with the "%d" still unfilled. The metadata keys,
 * kArchitecture and kDumpEncoderPrefix are not in that table. A new tensor constant reaches the
 * outside reader only once it is added to the table too. Nothing here is mutable, so calls may
 * come in any order.
 */
#pragma once
// Every name a parakeet model file and its dumps use, written once: the metadata keys the loader
// reads, the tensor names it binds, and the names of the dumped intermediate tensors. The loader,
// the test-model writer and (through write_name_table) the numpy reference all take them from
// here, so a renamed tensor cannot leave one of them behind.
//
// A "%d" in a tensor name stands for a layer index; fill it with indexed().

#include <cstdio>
#include <ostream>
#include <string>

namespace transcribe::parakeet::names {

// A value rather than a key or a tensor name, so it has no entry in kTensorTable.
inline constexpr char kArchitecture[] = "parakeet";

// ---- Metadata keys ---------------------------------------------------------------------------

// Encoder.
inline constexpr char kEncNLayers[] = "stt.parakeet.encoder.n_layers";
inline constexpr char kEncDModel[] = "stt.parakeet.encoder.d_model";
// Multi-head attention splits d_model evenly over the heads, so this has to divide it: the
// benchmark's 1024 over 8 heads gives 128 per head.
inline constexpr char kEncNHeads[] = "stt.parakeet.encoder.n_heads";
inline constexpr char kEncDFf[] = "stt.parakeet.encoder.d_ff";
inline constexpr char kEncConvKernel[] = "stt.parakeet.encoder.conv_kernel";
// Ties mel frames to encoder frames. The dump test's models use three stride-2 stages, a factor of
// 8, each stage rounding up: 101 mel frames become 51, then 26, then 13. With 160 samples per mel
// frame, one encoder frame covers 8 * 160 = 1,280 samples. Causal subsampling yields one frame
// more, 14 for the same input.
inline constexpr char kEncSubsamplingFactor[] = "stt.parakeet.encoder.subsampling_factor";
inline constexpr char kEncSubsamplingChannels[] = "stt.parakeet.encoder.subsampling_channels";
inline constexpr char kEncPosEmbMaxLen[] = "stt.parakeet.encoder.pos_emb_max_len";
inline constexpr char kEncUseBias[] = "stt.parakeet.encoder.use_bias";
inline constexpr char kEncXscaling[] = "stt.parakeet.encoder.xscaling";
inline constexpr char kEncAttContextLeft[] = "stt.parakeet.encoder.att_context_left";
inline constexpr char kEncAttContextRight[] = "stt.parakeet.encoder.att_context_right";
inline constexpr char kEncAttContextSizeChoices[] = "stt.parakeet.encoder.att_context_size_choices";
// The left, chunk and right lists are integer arrays counted in encoder frames. The dump test
// writes {0, 2}, {2, 4} and {0, 2} and streams with 2 left, 4 chunk and 2 right, so a full window
// is 8 frames, or 8 * 1,280 = 10,240 samples. That test spells these three keys out as literals,
// so a rename has to be made there as well.
inline constexpr char kEncAttChunkLeftChoices[] = "stt.parakeet.encoder.att_chunk_left_choices";
inline constexpr char kEncAttChunkChunkChoices[] = "stt.parakeet.encoder.att_chunk_chunk_choices";
inline constexpr char kEncAttChunkRightChoices[] = "stt.parakeet.encoder.att_chunk_right_choices";
// A string value; the dump test uses "chunked_limited" for an offline run and
// "chunked_limited_with_rc" for a buffered stream. The stream test writes this key as a literal,
// so a rename must reach it too.
inline constexpr char kEncAttContextStyle[] = "stt.parakeet.encoder.att_context_style";
inline constexpr char kEncConvContextLeft[] = "stt.parakeet.encoder.conv_context_left";
inline constexpr char kEncConvContextRight[] = "stt.parakeet.encoder.conv_context_right";
// Bears on which of the kConvNorm tensors a layer has: running statistics belong to a batch norm,
// while a layer norm has none.
inline constexpr char kEncConvNormType[] = "stt.parakeet.encoder.conv_norm_type";
inline constexpr char kEncPreEncodeCacheSize[] = "stt.parakeet.encoder.streaming.pre_encode_cache_size";
inline constexpr char kEncDropExtraPreEncoded[] = "stt.parakeet.encoder.streaming.drop_extra_pre_encoded";
inline constexpr char kEncSamplingFramesFirst[] = "stt.parakeet.encoder.streaming.sampling_frames_first";
// The layers named here correspond to the "%d" in the speaker kernel tensor names below.
inline constexpr char kEncSpkKernelLayers[] = "stt.parakeet.encoder.spk_kernel_layers";
inline constexpr char kEncSpkKernelType[] = "stt.parakeet.encoder.spk_kernel_type";
inline constexpr char kEncAddBgSpkKernel[] = "stt.parakeet.encoder.add_bg_spk_kernel";
// Head.
inline constexpr char kHeadKind[] = "stt.parakeet.head_kind";
inline constexpr char kPredictorHidden[] = "stt.parakeet.predictor.hidden";
// Bounds the "%d" of the kPredLstm names: with the benchmark's 2 layers the indices are 0 and 1.
inline constexpr char kPredictorNLayers[] = "stt.parakeet.predictor.n_layers";
inline constexpr char kPredictorVocab[] = "stt.parakeet.predictor.vocab";
inline constexpr char kJointHidden[] = "stt.parakeet.joint.hidden";
inline constexpr char kJointNumExtraOutputs[] = "stt.parakeet.joint.num_extra_outputs";
inline constexpr char kJointActivation[] = "stt.parakeet.joint.activation";
inline constexpr char kTdtDurations[] = "stt.parakeet.tdt.durations";
inline constexpr char kTdtMaxSymbols[] = "stt.parakeet.tdt.max_symbols";
// Language prompt.
inline constexpr char kPromptNumPrompts[] = "stt.parakeet.prompt.num_prompts";
inline constexpr char kPromptHidden[] = "stt.parakeet.prompt.hidden";
inline constexpr char kPromptField[] = "stt.parakeet.prompt.field";
inline constexpr char kPromptActivation[] = "stt.parakeet.prompt.activation";
inline constexpr char kPromptLocales[] = "stt.parakeet.prompt.dictionary.locales";
inline constexpr char kPromptIndices[] = "stt.parakeet.prompt.dictionary.indices";
inline constexpr char kPromptAutoId[] = "stt.parakeet.prompt.auto_id";
inline constexpr char kDiarizerEmbedded[] = "stt.parakeet.diarizer.embedded";
// Optional in a file: kDefaultDiarizerPrefix stands in when it is absent. That default carries its
// own trailing dot, as part of the prefix.
inline constexpr char kDiarizerTensorPrefix[] = "stt.parakeet.diarizer.tensor_prefix";
// Where an embedded diarizer's tensors sit when the file does not say.
inline constexpr char kDefaultDiarizerPrefix[] = "sortformer.";
// The log-mel front end.
inline constexpr char kFrontendType[] = "stt.frontend.type";
// Also the first dimension of the "enc.mel.in" dump, 16 in the dump test's models.
inline constexpr char kFrontendNumMels[] = "stt.frontend.num_mels";
inline constexpr char kFrontendSampleRate[] = "stt.frontend.sample_rate";
inline constexpr char kFrontendNFft[] = "stt.frontend.n_fft";
inline constexpr char kFrontendWinLength[] = "stt.frontend.win_length";
// Sets how many mel frames a clip gives. At the dump test's 160 samples per frame, n samples make
// n / 160 + 1 frames, so 16,000 samples make 101.
inline constexpr char kFrontendHopLength[] = "stt.frontend.hop_length";
inline constexpr char kFrontendWindow[] = "stt.frontend.window";
inline constexpr char kFrontendNormalize[] = "stt.frontend.normalize";
inline constexpr char kFrontendDither[] = "stt.frontend.dither";
inline constexpr char kFrontendPreEmphasis[] = "stt.frontend.pre_emphasis";
inline constexpr char kFrontendFMin[] = "stt.frontend.f_min";
inline constexpr char kFrontendFMax[] = "stt.frontend.f_max";

// ---- Weight tensors ----------------------------------------------------------------------------

// Pre-encode subsampling: a full 3x3 convolution (0), then two depthwise (2, 5) + pointwise
// (3, 6) pairs, then the projection to d_model.
inline constexpr char kPreConv0Weight[] = "enc.pre_encode.conv.0.weight";
inline constexpr char kPreConv0Bias[] = "enc.pre_encode.conv.0.bias";
// The numbers are positions in a sequence, not a count of convolutions, and they have gaps: 1 and
// 4 have no tensor named here. Renumbering them to be contiguous would no longer match the names
// in existing model files.
inline constexpr char kPreConv2Weight[] = "enc.pre_encode.conv.2.weight";
inline constexpr char kPreConv2Bias[] = "enc.pre_encode.conv.2.bias";
inline constexpr char kPreConv3Weight[] = "enc.pre_encode.conv.3.weight";
inline constexpr char kPreConv3Bias[] = "enc.pre_encode.conv.3.bias";
inline constexpr char kPreConv5Weight[] = "enc.pre_encode.conv.5.weight";
inline constexpr char kPreConv5Bias[] = "enc.pre_encode.conv.5.bias";
inline constexpr char kPreConv6Weight[] = "enc.pre_encode.conv.6.weight";
inline constexpr char kPreConv6Bias[] = "enc.pre_encode.conv.6.bias";
// Its input width depends on the channels and on the mel bins left after subsampling, so changing
// either the bin count or the subsampling changes this weight's shape.
inline constexpr char kPreOutWeight[] = "enc.pre_encode.out.weight";
inline constexpr char kPreOutBias[] = "enc.pre_encode.out.bias";
// Conformer layer %d.
inline constexpr char kNormFf1Weight[] = "enc.blocks.%d.norm_ff1.weight";
inline constexpr char kNormFf1Bias[] = "enc.blocks.%d.norm_ff1.bias";
inline constexpr char kFf1Linear1Weight[] = "enc.blocks.%d.ff1.linear1.weight";
inline constexpr char kFf1Linear1Bias[] = "enc.blocks.%d.ff1.linear1.bias";
inline constexpr char kFf1Linear2Weight[] = "enc.blocks.%d.ff1.linear2.weight";
inline constexpr char kFf1Linear2Bias[] = "enc.blocks.%d.ff1.linear2.bias";
inline constexpr char kNormAttnWeight[] = "enc.blocks.%d.norm_attn.weight";
inline constexpr char kNormAttnBias[] = "enc.blocks.%d.norm_attn.bias";
inline constexpr char kAttnQWeight[] = "enc.blocks.%d.attn.linear_q.weight";
inline constexpr char kAttnQBias[] = "enc.blocks.%d.attn.linear_q.bias";
inline constexpr char kAttnKWeight[] = "enc.blocks.%d.attn.linear_k.weight";
inline constexpr char kAttnKBias[] = "enc.blocks.%d.attn.linear_k.bias";
inline constexpr char kAttnVWeight[] = "enc.blocks.%d.attn.linear_v.weight";
inline constexpr char kAttnVBias[] = "enc.blocks.%d.attn.linear_v.bias";
inline constexpr char kAttnOutWeight[] = "enc.blocks.%d.attn.linear_out.weight";
inline constexpr char kAttnOutBias[] = "enc.blocks.%d.attn.linear_out.bias";
// The position projection has a weight but no bias name, unlike the query, key, value and output
// projections.
inline constexpr char kAttnPosWeight[] = "enc.blocks.%d.attn.linear_pos.weight";
// The two position biases are tensors in their own right, so their names end without the ".weight"
// or ".bias" that the projections carry.
inline constexpr char kAttnPosBiasU[] = "enc.blocks.%d.attn.pos_bias_u";
inline constexpr char kAttnPosBiasV[] = "enc.blocks.%d.attn.pos_bias_v";
inline constexpr char kNormConvWeight[] = "enc.blocks.%d.norm_conv.weight";
inline constexpr char kNormConvBias[] = "enc.blocks.%d.norm_conv.bias";
inline constexpr char kConvPointwise1Weight[] = "enc.blocks.%d.conv.pointwise1.weight";
inline constexpr char kConvPointwise1Bias[] = "enc.blocks.%d.conv.pointwise1.bias";
inline constexpr char kConvDepthwiseWeight[] = "enc.blocks.%d.conv.depthwise.weight";
inline constexpr char kConvDepthwiseBias[] = "enc.blocks.%d.conv.depthwise.bias";
inline constexpr char kConvPointwise2Weight[] = "enc.blocks.%d.conv.pointwise2.weight";
inline constexpr char kConvPointwise2Bias[] = "enc.blocks.%d.conv.pointwise2.bias";
// The convolution module's norm; a layer norm keeps the same "bn" weight and bias names.
inline constexpr char kConvNormWeight[] = "enc.blocks.%d.conv.bn.weight";
inline constexpr char kConvNormBias[] = "enc.blocks.%d.conv.bn.bias";
// The running mean and variance are the statistics a batch norm normalizes with at inference. A
// layer norm computes its own from each input, so a model using one has no need of these two.
inline constexpr char kConvNormRunningMean[] = "enc.blocks.%d.conv.bn.running_mean";
inline constexpr char kConvNormRunningVar[] = "enc.blocks.%d.conv.bn.running_var";
inline constexpr char kNormFf2Weight[] = "enc.blocks.%d.norm_ff2.weight";
inline constexpr char kNormFf2Bias[] = "enc.blocks.%d.norm_ff2.bias";
inline constexpr char kFf2Linear1Weight[] = "enc.blocks.%d.ff2.linear1.weight";
inline constexpr char kFf2Linear1Bias[] = "enc.blocks.%d.ff2.linear1.bias";
inline constexpr char kFf2Linear2Weight[] = "enc.blocks.%d.ff2.linear2.weight";
inline constexpr char kFf2Linear2Bias[] = "enc.blocks.%d.ff2.linear2.bias";
inline constexpr char kNormOutWeight[] = "enc.blocks.%d.norm_out.weight";
inline constexpr char kNormOutBias[] = "enc.blocks.%d.norm_out.bias";
// Transducer heads: prediction network (LSTM layer %d) and joint.
inline constexpr char kPredEmbedWeight[] = "pred.embed.weight";
// The "%d" counts prediction network layers, not encoder layers: indexed(kPredLstmWx, 1) gives
// "pred.lstm.1.Wx". Each layer has this tensor, kPredLstmWh and a single bias.
inline constexpr char kPredLstmWx[] = "pred.lstm.%d.Wx";
inline constexpr char kPredLstmWh[] = "pred.lstm.%d.Wh";
inline constexpr char kPredLstmBias[] = "pred.lstm.%d.bias";
inline constexpr char kJointEncWeight[] = "joint.enc.weight";
inline constexpr char kJointEncBias[] = "joint.enc.bias";
inline constexpr char kJointPredWeight[] = "joint.pred.weight";
inline constexpr char kJointPredBias[] = "joint.pred.bias";
inline constexpr char kJointOutWeight[] = "joint.out.weight";
inline constexpr char kJointOutBias[] = "joint.out.bias";
// CTC head.
inline constexpr char kCtcWeight[] = "head.ctc.weight";
inline constexpr char kCtcBias[] = "head.ctc.bias";
// Language prompt projection.
inline constexpr char kPromptMlp0Weight[] = "prompt.mlp.0.weight";
inline constexpr char kPromptMlp0Bias[] = "prompt.mlp.0.bias";
// Position 2 follows position 0 directly, since nothing at position 1 has a tensor named here.
inline constexpr char kPromptMlp2Weight[] = "prompt.mlp.2.weight";
inline constexpr char kPromptMlp2Bias[] = "prompt.mlp.2.bias";
// Speaker kernels injected at layer %d (target and background speaker).
inline constexpr char kSpkKernel0Weight[] = "enc.spk_kernel.%d.0.weight";
// The "%d" is the encoder layer, while the fixed 0 or 3 after it is the position inside the
// kernel: indexed(kSpkKernel3Bias, 2) gives "enc.spk_kernel.2.3.bias". Only the first number is
// filled in.
inline constexpr char kSpkKernel0Bias[] = "enc.spk_kernel.%d.0.bias";
inline constexpr char kSpkKernel3Weight[] = "enc.spk_kernel.%d.3.weight";
inline constexpr char kSpkKernel3Bias[] = "enc.spk_kernel.%d.3.bias";
inline constexpr char kBgSpkKernel0Weight[] = "enc.bg_spk_kernel.%d.0.weight";
inline constexpr char kBgSpkKernel0Bias[] = "enc.bg_spk_kernel.%d.0.bias";
inline constexpr char kBgSpkKernel3Weight[] = "enc.bg_spk_kernel.%d.3.weight";
inline constexpr char kBgSpkKernel3Bias[] = "enc.bg_spk_kernel.%d.3.bias";

// ---- Dumped intermediate tensors (TRANSCRIBE_DUMP_DIR) -----------------------------------------

// The prefix of the encoder's dumps ("enc.pre_encode.out", "enc.block.0.ff1", "enc.block.N.out").
inline constexpr char kDumpEncoderPrefix[] = "enc";
// Laid out bins first, {16, 101} in the dump test, whereas the encoder stage dumps are frames
// first, {T, d_model}. A comparison that assumes one layout for both would mix up the axes.
inline constexpr char kDumpMelIn[] = "enc.mel.in";
// Holds 2 * T - 1 rows for T encoder frames, one for each relative offset from -(T - 1) to T - 1:
// 13 frames give 25 rows.
inline constexpr char kDumpPosEmb[] = "enc.pos_emb";
// A T by T mask. The dump test expects it from an offline chunked run, but not from a regular one
// or from buffered stream windows.
inline constexpr char kDumpChunkedMask[] = "enc.attn.chunked_mask";
// One value per encoder frame. The dump test expects it for each buffered stream window and not
// for offline runs.
inline constexpr char kDumpConvPadMask[] = "enc.conv.pad_mask";
// Covers all T frames of the encoder. In a buffered stream the name gains a
// "stream.chunk.<window>." prefix and still includes the left context, which the separate
// "enc_out" dump drops: a window of 9 frames with 2 on the left keeps 7 there.
inline constexpr char kDumpEncoderFinal[] = "enc.final";
// Expected only from a model with a language prompt, with the same {T, d_model} shape as the
// encoder output.
inline constexpr char kDumpPrompted[] = "enc.prompted";
// The frames the head decodes (".b<index>" added for a batch item).
inline constexpr char kDumpDecoderInput[] = "dec.enc_out";
// With a prompt, this dump equals the frames the session decodes, and kDumpDecoderInput is written
// beside it. Without one, kDumpDecoderInput holds those frames and equals "enc.final".
inline constexpr char kDumpDecoderInputPrompted[] = "dec.enc_out_prompted";

// ---- The table the numpy reference reads ---------------------------------------------------------

struct NamedTensor {
  // Both pointers refer to strings with static storage, so entries own nothing and stay valid for
  // the whole program.
  const char* id;    // the constant's name above
  const char* name;  // the tensor name ("%d" for a layer index)
};

// Builds both halves of an entry from one token, so the exported identifier cannot differ from the
// constant it names: kPreOutBias expands to NamedTensor{"kPreOutBias", kPreOutBias}. It is
// undefined after the table to keep it from leaking into files that include this header.
#define VELTO_PARAKEET_NAME(constant) NamedTensor{#constant, constant}
// The array takes its length from the entries, and their order is the order of the printed lines.
// The dumped tensor names are listed after the weights.
inline constexpr NamedTensor kTensorTable[] = {
    VELTO_PARAKEET_NAME(kPreConv0Weight),       VELTO_PARAKEET_NAME(kPreConv0Bias),
    VELTO_PARAKEET_NAME(kPreConv2Weight),       VELTO_PARAKEET_NAME(kPreConv2Bias),
    VELTO_PARAKEET_NAME(kPreConv3Weight),       VELTO_PARAKEET_NAME(kPreConv3Bias),
    VELTO_PARAKEET_NAME(kPreConv5Weight),       VELTO_PARAKEET_NAME(kPreConv5Bias),
    VELTO_PARAKEET_NAME(kPreConv6Weight),       VELTO_PARAKEET_NAME(kPreConv6Bias),
    VELTO_PARAKEET_NAME(kPreOutWeight),         VELTO_PARAKEET_NAME(kPreOutBias),
    VELTO_PARAKEET_NAME(kNormFf1Weight),        VELTO_PARAKEET_NAME(kNormFf1Bias),
    VELTO_PARAKEET_NAME(kFf1Linear1Weight),     VELTO_PARAKEET_NAME(kFf1Linear1Bias),
    VELTO_PARAKEET_NAME(kFf1Linear2Weight),     VELTO_PARAKEET_NAME(kFf1Linear2Bias),
    VELTO_PARAKEET_NAME(kNormAttnWeight),       VELTO_PARAKEET_NAME(kNormAttnBias),
    VELTO_PARAKEET_NAME(kAttnQWeight),          VELTO_PARAKEET_NAME(kAttnQBias),
    VELTO_PARAKEET_NAME(kAttnKWeight),          VELTO_PARAKEET_NAME(kAttnKBias),
    VELTO_PARAKEET_NAME(kAttnVWeight),          VELTO_PARAKEET_NAME(kAttnVBias),
    VELTO_PARAKEET_NAME(kAttnOutWeight),        VELTO_PARAKEET_NAME(kAttnOutBias),
    VELTO_PARAKEET_NAME(kAttnPosWeight),        VELTO_PARAKEET_NAME(kAttnPosBiasU),
    VELTO_PARAKEET_NAME(kAttnPosBiasV),         VELTO_PARAKEET_NAME(kNormConvWeight),
    VELTO_PARAKEET_NAME(kNormConvBias),         VELTO_PARAKEET_NAME(kConvPointwise1Weight),
    VELTO_PARAKEET_NAME(kConvPointwise1Bias),   VELTO_PARAKEET_NAME(kConvDepthwiseWeight),
    VELTO_PARAKEET_NAME(kConvDepthwiseBias),    VELTO_PARAKEET_NAME(kConvPointwise2Weight),
    VELTO_PARAKEET_NAME(kConvPointwise2Bias),   VELTO_PARAKEET_NAME(kConvNormWeight),
    VELTO_PARAKEET_NAME(kConvNormBias),         VELTO_PARAKEET_NAME(kConvNormRunningMean),
    VELTO_PARAKEET_NAME(kConvNormRunningVar),   VELTO_PARAKEET_NAME(kNormFf2Weight),
    VELTO_PARAKEET_NAME(kNormFf2Bias),          VELTO_PARAKEET_NAME(kFf2Linear1Weight),
    VELTO_PARAKEET_NAME(kFf2Linear1Bias),       VELTO_PARAKEET_NAME(kFf2Linear2Weight),
    VELTO_PARAKEET_NAME(kFf2Linear2Bias),       VELTO_PARAKEET_NAME(kNormOutWeight),
    VELTO_PARAKEET_NAME(kNormOutBias),          VELTO_PARAKEET_NAME(kPredEmbedWeight),
    VELTO_PARAKEET_NAME(kPredLstmWx),           VELTO_PARAKEET_NAME(kPredLstmWh),
    VELTO_PARAKEET_NAME(kPredLstmBias),         VELTO_PARAKEET_NAME(kJointEncWeight),
    VELTO_PARAKEET_NAME(kJointEncBias),         VELTO_PARAKEET_NAME(kJointPredWeight),
    VELTO_PARAKEET_NAME(kJointPredBias),        VELTO_PARAKEET_NAME(kJointOutWeight),
    VELTO_PARAKEET_NAME(kJointOutBias),         VELTO_PARAKEET_NAME(kCtcWeight),
    VELTO_PARAKEET_NAME(kCtcBias),              VELTO_PARAKEET_NAME(kPromptMlp0Weight),
    VELTO_PARAKEET_NAME(kPromptMlp0Bias),       VELTO_PARAKEET_NAME(kPromptMlp2Weight),
    VELTO_PARAKEET_NAME(kPromptMlp2Bias),       VELTO_PARAKEET_NAME(kSpkKernel0Weight),
    VELTO_PARAKEET_NAME(kSpkKernel0Bias),       VELTO_PARAKEET_NAME(kSpkKernel3Weight),
    VELTO_PARAKEET_NAME(kSpkKernel3Bias),       VELTO_PARAKEET_NAME(kBgSpkKernel0Weight),
    VELTO_PARAKEET_NAME(kBgSpkKernel0Bias),     VELTO_PARAKEET_NAME(kBgSpkKernel3Weight),
    VELTO_PARAKEET_NAME(kBgSpkKernel3Bias),     VELTO_PARAKEET_NAME(kDumpMelIn),
    VELTO_PARAKEET_NAME(kDumpPosEmb),           VELTO_PARAKEET_NAME(kDumpChunkedMask),
    VELTO_PARAKEET_NAME(kDumpConvPadMask),      VELTO_PARAKEET_NAME(kDumpEncoderFinal),
    VELTO_PARAKEET_NAME(kDumpPrompted),         VELTO_PARAKEET_NAME(kDumpDecoderInput),
    VELTO_PARAKEET_NAME(kDumpDecoderInputPrompted),
};
#undef VELTO_PARAKEET_NAME

// A name with its "%d" filled ("enc.blocks.%d.norm_ff1.weight", 3 → "enc.blocks.3.norm_ff1.weight").
inline std::string indexed(const char* name, int index) {
  // Ample for the patterns above: the longest have 36 characters, and replacing "%d" with the
  // widest int, 11 characters, gives 45 plus the terminator. A result of 128 characters or more
  // would be cut to 127 without an error.
  char out[128];
  // The name itself is the format string, so it may hold at most one "%d" and no other conversion.
  // A name without one, such as kPreOutBias, comes back unchanged because the extra argument is
  // ignored.
  std::snprintf(out, sizeof out, name, index);
  // The returned std::string copies the characters, so it does not depend on the local buffer.
  return out;
}

// The table as "id name" lines, the file the numpy reference reads its names from.
inline void write_name_table(std::ostream& out) {
  // Neither field contains a space, so a reader can split each line at its single space. A layered
  // name is printed as a pattern, for example "kPredLstmWx pred.lstm.%d.Wx", leaving the reader to
  // fill in the index.
  for (const NamedTensor& t : kTensorTable) out << t.id << ' ' << t.name << '\n';
}

}  // namespace transcribe::parakeet::names
