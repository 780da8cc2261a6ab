/*
 * Holds the strings that tie the C++ code to a granite_nar model file, as compile-time constants,
 * and can print the tensor names as a table. The metadata keys are read in hparams.cpp and named
 * again in its error messages. The tensor names are patterns to be filled with an index where they
 * contain "%d". A changed string no longer matches files already written, whereas a changed
 * constant name alters the ids that write_name_table prints.
 */
#pragma once
// Every name a granite_nar model file and its run use, written once: metadata keys, tensor names
// ("%d" is a block or captured-layer index) and graph input and dump names. The encoder blocks
// are granite's, under this family's "_"-joined names.

#include <ostream>
#include <utility>

#include "engine/models/granite/names.h"

namespace transcribe::granite_nar::names {

// Used as the name in the operations table, with underscores; the default variant below is spelled
// with hyphens, so the two are not interchangeable.
inline constexpr char kArchitecture[] = "granite_speech_nar";
// The prefix of this family's log lines, not a name looked up in the file.
inline constexpr char kLabel[] = "granite_nar";
// Taken by load only when the file gives no variant of its own.
inline constexpr char kDefaultVariant[] = "granite-speech-nar";

// Adjacent string literals are joined at compile time, so the suffix must be a literal:
// "encoder.hidden" becomes "stt.granite_nar.encoder.hidden". The macro is undefined after the last
// key so that it does not reach files that include this header.
#define GRANITE_NAR_KEY(suffix) "stt.granite_nar." suffix
inline constexpr char kEncNLayers[] = GRANITE_NAR_KEY("encoder.n_layers");
inline constexpr char kEncHidden[] = GRANITE_NAR_KEY("encoder.hidden");
inline constexpr char kEncNHeads[] = GRANITE_NAR_KEY("encoder.n_heads");
inline constexpr char kEncHeadDim[] = GRANITE_NAR_KEY("encoder.head_dim");
inline constexpr char kEncInputDim[] = GRANITE_NAR_KEY("encoder.input_dim");
inline constexpr char kEncOutputDim[] = GRANITE_NAR_KEY("encoder.output_dim");
// 0 is a legal value and means that the model has no BPE head and so makes no draft.
inline constexpr char kEncBpeOutputDim[] = GRANITE_NAR_KEY("encoder.bpe_output_dim");
// The number of encoder frames merged into one draft step: with a window of 4, 100 frames give 25
// steps. It must be positive when there is a BPE head.
inline constexpr char kEncBpePoolWindow[] = GRANITE_NAR_KEY("encoder.bpe_pool_window");
inline constexpr char kEncBpeBlankId[] = GRANITE_NAR_KEY("encoder.bpe_blank_id");
inline constexpr char kEncSelfCondLayer[] = GRANITE_NAR_KEY("encoder.self_cond_layer");
inline constexpr char kEncFeedforwardMult[] = GRANITE_NAR_KEY("encoder.feedforward_mult");
inline constexpr char kEncConvKernelSize[] = GRANITE_NAR_KEY("encoder.conv_kernel_size");
inline constexpr char kEncConvExpansion[] = GRANITE_NAR_KEY("encoder.conv_expansion");
inline constexpr char kEncMaxPosEmb[] = GRANITE_NAR_KEY("encoder.max_pos_emb");
inline constexpr char kEncContextSize[] = GRANITE_NAR_KEY("encoder.context_size");
// A signed list that captured_block decodes: positive entries count blocks from 1, negative ones
// from the end. Its length has to equal projector.num_encoder_layers.
inline constexpr char kEncLayerIndices[] = GRANITE_NAR_KEY("encoder.layer_indices");
inline constexpr char kPrjNLayers[] = GRANITE_NAR_KEY("projector.n_layers");
inline constexpr char kPrjHidden[] = GRANITE_NAR_KEY("projector.hidden");
inline constexpr char kPrjMlpRatio[] = GRANITE_NAR_KEY("projector.mlp_ratio");
inline constexpr char kPrjNHeads[] = GRANITE_NAR_KEY("projector.n_heads");
inline constexpr char kPrjEncoderDim[] = GRANITE_NAR_KEY("projector.encoder_dim");
inline constexpr char kPrjNumEncoderLayers[] = GRANITE_NAR_KEY("projector.num_encoder_layers");
// Frames per projector window. It has to be a multiple of projector.downsample_rate, since the
// quotient is the number of queries per window.
inline constexpr char kPrjBlockSize[] = GRANITE_NAR_KEY("projector.block_size");
inline constexpr char kPrjDownsampleRate[] = GRANITE_NAR_KEY("projector.downsample_rate");
// Repeats the decoder's width; nar_check refuses a file in which it differs from text.hidden.
inline constexpr char kPrjLlmDim[] = GRANITE_NAR_KEY("projector.llm_dim");
inline constexpr char kPrjLayernormEps[] = GRANITE_NAR_KEY("projector.layernorm_eps");
inline constexpr char kPrjAttnBias[] = GRANITE_NAR_KEY("projector.attn_bias");
inline constexpr char kPrjMlpBias[] = GRANITE_NAR_KEY("projector.mlp_bias");
// Sits directly under the family prefix, like ctc_chars, with no encoder, projector or text
// section in its key.
inline constexpr char kScaleProjectedEmbeddings[] = GRANITE_NAR_KEY("scale_projected_embeddings");
inline constexpr char kTextNLayers[] = GRANITE_NAR_KEY("text.n_layers");
inline constexpr char kTextHidden[] = GRANITE_NAR_KEY("text.hidden");
inline constexpr char kTextIntermediate[] = GRANITE_NAR_KEY("text.intermediate");
inline constexpr char kTextNHeads[] = GRANITE_NAR_KEY("text.n_heads");
inline constexpr char kTextNKvHeads[] = GRANITE_NAR_KEY("text.n_kv_heads");
inline constexpr char kTextHeadDim[] = GRANITE_NAR_KEY("text.head_dim");
inline constexpr char kTextHiddenAct[] = GRANITE_NAR_KEY("text.hidden_act");
inline constexpr char kTextRmsNormEps[] = GRANITE_NAR_KEY("text.rms_norm_eps");
inline constexpr char kTextRopeTheta[] = GRANITE_NAR_KEY("text.rope_theta");
inline constexpr char kTextMaxPositions[] = GRANITE_NAR_KEY("text.max_position_embeddings");
inline constexpr char kTextTieEmbeddings[] = GRANITE_NAR_KEY("text.tie_word_embeddings");
// Must equal the number of tokens in the file's tokenizer, or load refuses the model.
inline constexpr char kTextVocabSize[] = GRANITE_NAR_KEY("text.vocab_size");
inline constexpr char kTextEmbeddingMultiplier[] = GRANITE_NAR_KEY("text.embedding_multiplier");
inline constexpr char kTextLogitsScaling[] = GRANITE_NAR_KEY("text.logits_scaling");
inline constexpr char kTextAttentionMultiplier[] = GRANITE_NAR_KEY("text.attention_multiplier");
inline constexpr char kTextResidualMultiplier[] = GRANITE_NAR_KEY("text.residual_multiplier");
// The bos and eos values are required in the file, yet load overrides them with the tokenizer's
// ids.
inline constexpr char kTextBosId[] = GRANITE_NAR_KEY("text.bos_id");
inline constexpr char kTextEosId[] = GRANITE_NAR_KEY("text.eos_id");
inline constexpr char kTextPadId[] = GRANITE_NAR_KEY("text.pad_id");
// An optional list of strings: without it ctc_chars stays empty, and only a wrong type stops the
// load.
inline constexpr char kCtcChars[] = GRANITE_NAR_KEY("ctc_chars");
#undef GRANITE_NAR_KEY

// ---- Weight tensors ----------------------------------------------------------------------------

inline constexpr granite::names::EncoderShapeKeys kEncoderShapeKeys = {
    kEncNLayers,         kEncHidden,         kEncNHeads,        kEncHeadDim,   kEncInputDim,   kEncOutputDim,
    kEncFeedforwardMult, kEncConvKernelSize, kEncConvExpansion, kEncMaxPosEmb, kEncContextSize};
// Filled by position, like the encoder's set above, so the order has to follow the fields of the
// granite struct. A swapped pair would still compile, and the shape check would then blame the
// wrong key.
inline constexpr granite::names::DecoderShapeKeys kDecoderShapeKeys = {
    kTextNLayers,  kTextHidden,  kTextIntermediate, kTextNHeads,
    kTextNKvHeads, kTextHeadDim, kTextMaxPositions, kTextVocabSize};

// Belongs to the BPE head, so it matters only for a model whose encoder.bpe_output_dim is above 0.
inline constexpr char kEncCtcBpeW[] = "enc.ctc_bpe.weight";
inline constexpr char kEncCtcBpeB[] = "enc.ctc_bpe.bias";

// Also filled by position, weight before bias within each pair. Keys and values share the single
// attn_kv tensor, and attn_q, attn_kv and conv_depthwise have no bias entry. Block 3's query
// weight is "enc.blocks.3.attn_q.weight". The running mean and variance are listed as tensors
// because batch norm needs them at inference.
inline constexpr granite::names::EncoderBlockNames kEncoderBlock = {
    "enc.blocks.%d.norm_ff1.weight",     "enc.blocks.%d.norm_ff1.bias",
    "enc.blocks.%d.ff1_up.weight",       "enc.blocks.%d.ff1_up.bias",
    "enc.blocks.%d.ff1_down.weight",     "enc.blocks.%d.ff1_down.bias",
    "enc.blocks.%d.norm_attn.weight",    "enc.blocks.%d.norm_attn.bias",
    "enc.blocks.%d.attn_q.weight",       "enc.blocks.%d.attn_kv.weight",
    "enc.blocks.%d.attn_out.weight",     "enc.blocks.%d.attn_out.bias",
    "enc.blocks.%d.attn_rel_pos_emb.weight",
    "enc.blocks.%d.norm_conv.weight",    "enc.blocks.%d.norm_conv.bias",
    "enc.blocks.%d.conv_pointwise1.weight", "enc.blocks.%d.conv_pointwise1.bias",
    "enc.blocks.%d.conv_depthwise.weight",
    "enc.blocks.%d.conv_bn.weight",      "enc.blocks.%d.conv_bn.bias",
    "enc.blocks.%d.conv_bn.running_mean", "enc.blocks.%d.conv_bn.running_var",
    "enc.blocks.%d.conv_pointwise2.weight", "enc.blocks.%d.conv_pointwise2.bias",
    "enc.blocks.%d.norm_ff2.weight",     "enc.blocks.%d.norm_ff2.bias",
    "enc.blocks.%d.ff2_up.weight",       "enc.blocks.%d.ff2_up.bias",
    "enc.blocks.%d.ff2_down.weight",     "enc.blocks.%d.ff2_down.bias",
    "enc.blocks.%d.norm_post.weight",    "enc.blocks.%d.norm_post.bias",
};

// The names without "%d" down to prj.window_positions exist once for the whole projector, not once
// per block.
inline constexpr char kPrjLayerProjectorW[] = "prj.layer_projector.weight";
inline constexpr char kPrjLayerProjectorB[] = "prj.layer_projector.bias";
inline constexpr char kPrjOutNormW[] = "prj.out_norm.weight";
inline constexpr char kPrjOutNormB[] = "prj.out_norm.bias";
inline constexpr char kPrjOutLinearW[] = "prj.out_linear.weight";
inline constexpr char kPrjOutLinearB[] = "prj.out_linear.bias";
inline constexpr char kPrjQuery[] = "prj.query";
inline constexpr char kPrjWindowPositions[] = "prj.window_positions";
// Here "%d" counts captured encoder layers, not projector blocks: four captures use
// prj.layer_norms.0 to prj.layer_norms.3, whatever projector.n_layers is.
inline constexpr char kPrjLayerNormW[] = "prj.layer_norms.%d.weight";
inline constexpr char kPrjLayerNormB[] = "prj.layer_norms.%d.bias";
// From here on "%d" is the projector block, below projector.n_layers. The cross-attention weights
// are listed together before their biases, unlike the pairs around them.
inline constexpr char kPrjNormAttnW[] = "prj.blocks.%d.norm_attn.weight";
inline constexpr char kPrjNormAttnB[] = "prj.blocks.%d.norm_attn.bias";
inline constexpr char kPrjCrossQW[] = "prj.blocks.%d.cross_attn_q.weight";
inline constexpr char kPrjCrossKW[] = "prj.blocks.%d.cross_attn_k.weight";
inline constexpr char kPrjCrossVW[] = "prj.blocks.%d.cross_attn_v.weight";
inline constexpr char kPrjCrossOW[] = "prj.blocks.%d.cross_attn_o.weight";
inline constexpr char kPrjCrossQB[] = "prj.blocks.%d.cross_attn_q.bias";
inline constexpr char kPrjCrossKB[] = "prj.blocks.%d.cross_attn_k.bias";
inline constexpr char kPrjCrossVB[] = "prj.blocks.%d.cross_attn_v.bias";
inline constexpr char kPrjCrossOB[] = "prj.blocks.%d.cross_attn_o.bias";
inline constexpr char kPrjNormFfnW[] = "prj.blocks.%d.norm_ffn.weight";
inline constexpr char kPrjNormFfnB[] = "prj.blocks.%d.norm_ffn.bias";
inline constexpr char kPrjFfnFc1W[] = "prj.blocks.%d.ffn_fc1.weight";
inline constexpr char kPrjFfnFc1B[] = "prj.blocks.%d.ffn_fc1.bias";
inline constexpr char kPrjFfnFc2W[] = "prj.blocks.%d.ffn_fc2.weight";
inline constexpr char kPrjFfnFc2B[] = "prj.blocks.%d.ffn_fc2.bias";

// ---- Graph inputs and dumps ------------------------------------------------------------------------

inline constexpr char kEncCatOut[] = "enc.cat_out";
// This output is absent when the encoder has no mid-depth block, so code that looks it up has to
// allow for that.
inline constexpr char kEncCtcLogits[] = "enc.ctc_logits";
inline constexpr char kEncMidBlankProbs[] = "enc.mid_blank_probs";
inline constexpr char kEncCtcBpeLogits[] = "enc.ctc_bpe_logits";
// Takes the encoder's concatenated captures, whose width equals this input's because nar_check
// ties both the layer width and the capture count.
inline constexpr char kPrjEncIn[] = "proj.enc_in";
// Fills the last window up to the block size. With blocks of 15, 32 frames need 3 blocks, or 45
// positions, so 13 are padding; with 30 frames the input does not exist and must not be set.
inline constexpr char kPrjTPadZero[] = "proj.t_pad_zero";
inline constexpr char kPrjOut[] = "proj.out";
inline constexpr char kPrjQformerOut[] = "proj.qformer.out";
inline constexpr char kDecAudioIn[] = "dec.audio_in";
// One id per slot, with the draft tokens at the odd slots: 5 draft tokens give 11 slots, while 3
// give the minimum of 8 instead of 7.
inline constexpr char kDecTextIds[] = "dec.text_ids";
// Covers audio and slots in one run: 30 audio embeddings and 11 slots need 41 positions.
inline constexpr char kDecPositions[] = "dec.positions";
inline constexpr char kDecFlatEmbeds[] = "dec.flat_embeds";
// Holds rows for the text slots only, so row 0 is the first slot and not the first audio position.
inline constexpr char kDecTextLogits[] = "dec.text_logits";

// ---- The name table the numpy reference reads ---------------------------------------------------

#define VELTO_GRANITE_NAR_NAME(constant) granite::names::NamedTensor{#constant, constant}
// Stringizing with # keeps the constant's own name as the id, next to its value, as in kPrjQuery
// with "prj.query". A new weight constant appears in the output only once it is added here; the
// encoder block names are written separately.
inline constexpr granite::names::NamedTensor kTensorTable[] = {
    VELTO_GRANITE_NAR_NAME(kEncCtcBpeW),         VELTO_GRANITE_NAR_NAME(kEncCtcBpeB),
    VELTO_GRANITE_NAR_NAME(kPrjLayerProjectorW), VELTO_GRANITE_NAR_NAME(kPrjLayerProjectorB),
    VELTO_GRANITE_NAR_NAME(kPrjOutNormW),        VELTO_GRANITE_NAR_NAME(kPrjOutNormB),
    VELTO_GRANITE_NAR_NAME(kPrjOutLinearW),      VELTO_GRANITE_NAR_NAME(kPrjOutLinearB),
    VELTO_GRANITE_NAR_NAME(kPrjQuery),           VELTO_GRANITE_NAR_NAME(kPrjWindowPositions),
    VELTO_GRANITE_NAR_NAME(kPrjLayerNormW),      VELTO_GRANITE_NAR_NAME(kPrjLayerNormB),
    VELTO_GRANITE_NAR_NAME(kPrjNormAttnW),       VELTO_GRANITE_NAR_NAME(kPrjNormAttnB),
    VELTO_GRANITE_NAR_NAME(kPrjCrossQW),         VELTO_GRANITE_NAR_NAME(kPrjCrossKW),
    VELTO_GRANITE_NAR_NAME(kPrjCrossVW),         VELTO_GRANITE_NAR_NAME(kPrjCrossOW),
    VELTO_GRANITE_NAR_NAME(kPrjCrossQB),         VELTO_GRANITE_NAR_NAME(kPrjCrossKB),
    VELTO_GRANITE_NAR_NAME(kPrjCrossVB),         VELTO_GRANITE_NAR_NAME(kPrjCrossOB),
    VELTO_GRANITE_NAR_NAME(kPrjNormFfnW),        VELTO_GRANITE_NAR_NAME(kPrjNormFfnB),
    VELTO_GRANITE_NAR_NAME(kPrjFfnFc1W),         VELTO_GRANITE_NAR_NAME(kPrjFfnFc1B),
    VELTO_GRANITE_NAR_NAME(kPrjFfnFc2W),         VELTO_GRANITE_NAR_NAME(kPrjFfnFc2B),
};
#undef VELTO_GRANITE_NAR_NAME

// This family's names and the granite ones it shares (input, CTC and decoder tensors); where both
// families use one constant name for different tensors, this family's line comes later and wins.
inline void write_name_table(std::ostream& out) {
  // One "id name" pair per line, split by a space. The shared names must be written first, since a
  // reader that keeps the last line for an id then ends up with this family's tensor.
  for (const auto& t : granite::names::kTensorTable) out << t.id << ' ' << t.name << '\n';
  for (const auto& t : kTensorTable) out << t.id << ' ' << t.name << '\n';
  // Uses granite's writer with this family's block names, so the ids are granite's and the tensor
  // names are the ones above.
  granite::names::write_block_names(out, kEncoderBlock);
}

}  // namespace transcribe::granite_nar::names
