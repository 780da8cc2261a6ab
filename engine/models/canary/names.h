/*
 * Defines the strings as inline constexpr arrays, so that every source including them shares one
 * definition. Metadata keys come first, then weight tensors, then the names given to graph inputs,
 * outputs and cache tensors while a graph is built. The per-layer weight names are printf patterns
 * and match no tensor until the index is filled in. At the end, kDecoderTable pairs each weight
 * constant's identifier with its string, and write_name_table prints those pairs after parakeet's
 * own.
 */
#pragma once
// Every name a canary model file and its dumps use, written once: the metadata keys the loader
// reads, the tensor names it binds and the names of the dumped intermediate tensors. The encoder's
// tensors are the FastConformer's, named as parakeet names them; the decoder's are canary's own.
// The loader, the test-model writer and (through write_name_table) the numpy reference all take
// them from here.
//
// A "%d" in a tensor name stands for a block or layer index; fill it with indexed().

#include <ostream>

#include "engine/models/parakeet/names.h"

namespace transcribe::canary::names {

using parakeet::names::indexed;

// Serves as the registered architecture name, as the label in log lines, and as the variant when
// the file states none.
inline constexpr char kArchitecture[] = "canary";

// ---- Metadata keys ---------------------------------------------------------------------------

inline constexpr char kEncNLayers[] = "stt.canary.encoder.n_layers";
inline constexpr char kEncDModel[] = "stt.canary.encoder.d_model";
inline constexpr char kEncNHeads[] = "stt.canary.encoder.n_heads";
inline constexpr char kEncDFf[] = "stt.canary.encoder.d_ff";
inline constexpr char kEncConvKernel[] = "stt.canary.encoder.conv_kernel";
inline constexpr char kEncSubsamplingFactor[] = "stt.canary.encoder.subsampling_factor";
inline constexpr char kEncSubsamplingChannels[] = "stt.canary.encoder.subsampling_channels";
// Bounds the audio length as well: with 5000 positions, subsampling 8, hop 160 and 16000 Hz, the
// limit is 5000 × 80 ms = 400000 ms.
inline constexpr char kEncPosEmbMaxLen[] = "stt.canary.encoder.pos_emb_max_len";
inline constexpr char kEncUseBias[] = "stt.canary.encoder.use_bias";
inline constexpr char kDecNLayers[] = "stt.canary.decoder.n_layers";
inline constexpr char kDecDModel[] = "stt.canary.decoder.d_model";
inline constexpr char kDecNHeads[] = "stt.canary.decoder.n_heads";
inline constexpr char kDecDFf[] = "stt.canary.decoder.d_ff";
// Becomes the context length of the model's budget, shared by prompt and generated tokens.
inline constexpr char kDecMaxPosition[] = "stt.canary.decoder.max_position";
// Must equal the tokenizer's token count whenever the file carries tokens; load() refuses the file
// otherwise.
inline constexpr char kDecVocabSize[] = "stt.canary.decoder.vocab_size";
inline constexpr char kDecActivation[] = "stt.canary.decoder.activation";
// The decoder graphs normalize before each sub-block and add the result to the residual, which is
// the pre-norm order.
inline constexpr char kDecPreLn[] = "stt.canary.decoder.pre_ln";
inline constexpr char kDecLearnPositions[] = "stt.canary.decoder.learn_positional_encodings";
inline constexpr char kDecEncDecProj[] = "stt.canary.decoder.encoder_decoder_proj";
inline constexpr char kPromptFormat[] = "stt.canary.tokenizer.prompt_format";
inline constexpr char kSingleSp[] = "stt.canary.tokenizer.single_sp";
// The codes, offsets and sizes are parallel arrays: entry i of each describes the same language.
// An offset of 1000 with a size of 500 covers ids 1000 to 1499. If the arrays disagree, the
// aggregate list stays empty.
inline constexpr char kLangCodes[] = "stt.canary.tokenizer.lang_codes";
inline constexpr char kLangOffsets[] = "stt.canary.tokenizer.lang_offsets";
inline constexpr char kLangSizes[] = "stt.canary.tokenizer.lang_sizes";
// Entries are written "src>dst", so "en>de" does not also allow "de>en".
inline constexpr char kTranslationPairs[] = "stt.translation.pairs";
inline constexpr char kGeneralLanguages[] = "general.languages";
// "stt.canary.special.lang." + code + "_id".
inline constexpr char kLangIdPrefix[] = "stt.canary.special.lang.";
// For the code "en" the full key is "stt.canary.special.lang.en_id".
inline constexpr char kLangIdSuffix[] = "_id";

// Special ids.
inline constexpr char kStartOfTranscript[] = "stt.canary.special.startoftranscript_id";
// Also supplies the end-of-sequence id when the tokenizer has none, so a file needs at least one
// of the two.
inline constexpr char kEndOfText[] = "stt.canary.special.endoftext_id";
inline constexpr char kPad[] = "stt.canary.special.pad_id";
inline constexpr char kStartOfContext[] = "stt.canary.special.startofcontext_id";
inline constexpr char kNoSpeech[] = "stt.canary.special.nospeech_id";
inline constexpr char kPnc[] = "stt.canary.special.pnc_id";
inline constexpr char kNoPnc[] = "stt.canary.special.nopnc_id";
inline constexpr char kItn[] = "stt.canary.special.itn_id";
inline constexpr char kNoItn[] = "stt.canary.special.noitn_id";
inline constexpr char kTimestamp[] = "stt.canary.special.timestamp_id";
inline constexpr char kNoTimestamp[] = "stt.canary.special.notimestamp_id";
inline constexpr char kDiarize[] = "stt.canary.special.diarize_id";
inline constexpr char kNoDiarize[] = "stt.canary.special.nodiarize_id";
inline constexpr char kSpkChange[] = "stt.canary.special.spkchange_id";
inline constexpr char kAudioSeparator[] = "stt.canary.special.audioseparator_id";
inline constexpr char kTranscribe[] = "stt.canary.special.transcribe_id";
inline constexpr char kTranslate[] = "stt.canary.special.translate_id";

// The log-mel front end (the keys every FastConformer family shares).
using parakeet::names::kFrontendDither;
using parakeet::names::kFrontendFMax;
using parakeet::names::kFrontendFMin;
using parakeet::names::kFrontendHopLength;
using parakeet::names::kFrontendNFft;
using parakeet::names::kFrontendNormalize;
using parakeet::names::kFrontendNumMels;
using parakeet::names::kFrontendPreEmphasis;
using parakeet::names::kFrontendSampleRate;
using parakeet::names::kFrontendType;
using parakeet::names::kFrontendWindow;
using parakeet::names::kFrontendWinLength;
// Defined here because it is not among the names taken from parakeet; the hyper-parameter starts
// out as "reflect".
inline constexpr char kFrontendPadMode[] = "stt.frontend.pad_mode";
// Optional tables that replace the computed ones.
inline constexpr char kFrontendMelFilterbank[] = "frontend.mel_filterbank";
// Holds win_length values, while the filterbank holds num_mels × (n_fft / 2 + 1). A table of
// another size does not fit the configured front end.
inline constexpr char kFrontendWindowTable[] = "frontend.window";

// ---- Weight tensors ----------------------------------------------------------------------------

inline constexpr char kEncProjWeight[] = "enc.proj.weight";
// The projection maps the encoder's width to the decoder's. Without its weight the encoder's
// native output is used directly.
inline constexpr char kEncProjBias[] = "enc.proj.bias";
inline constexpr char kDecTokenEmbd[] = "dec.embed.token.weight";
// One row per decoder position, looked up by position id and added to the token row of the same
// width.
inline constexpr char kDecPosEnc[] = "dec.embed.pos_enc";
inline constexpr char kDecEmbedNormWeight[] = "dec.embed.norm.weight";
inline constexpr char kDecEmbedNormBias[] = "dec.embed.norm.bias";
// In the layer patterns, norm1 precedes self-attention, norm2 cross-attention and norm3 the
// feed-forward block. Layer 3 gives "dec.layer.3.norm1.weight".
inline constexpr char kDecNorm1Weight[] = "dec.layer.%d.norm1.weight";
inline constexpr char kDecNorm1Bias[] = "dec.layer.%d.norm1.bias";
inline constexpr char kDecSelfQWeight[] = "dec.layer.%d.self_attn.q.weight";
inline constexpr char kDecSelfQBias[] = "dec.layer.%d.self_attn.q.bias";
inline constexpr char kDecSelfKWeight[] = "dec.layer.%d.self_attn.k.weight";
inline constexpr char kDecSelfKBias[] = "dec.layer.%d.self_attn.k.bias";
inline constexpr char kDecSelfVWeight[] = "dec.layer.%d.self_attn.v.weight";
inline constexpr char kDecSelfVBias[] = "dec.layer.%d.self_attn.v.bias";
inline constexpr char kDecSelfOWeight[] = "dec.layer.%d.self_attn.o.weight";
inline constexpr char kDecSelfOBias[] = "dec.layer.%d.self_attn.o.bias";
inline constexpr char kDecNorm2Weight[] = "dec.layer.%d.norm2.weight";
inline constexpr char kDecNorm2Bias[] = "dec.layer.%d.norm2.bias";
inline constexpr char kDecCrossQWeight[] = "dec.layer.%d.cross_attn.q.weight";
inline constexpr char kDecCrossQBias[] = "dec.layer.%d.cross_attn.q.bias";
// The cross keys and values are computed from the encoder output and cached once, before decoding;
// only the cross query is computed from decoder states in each pass.
inline constexpr char kDecCrossKWeight[] = "dec.layer.%d.cross_attn.k.weight";
inline constexpr char kDecCrossKBias[] = "dec.layer.%d.cross_attn.k.bias";
inline constexpr char kDecCrossVWeight[] = "dec.layer.%d.cross_attn.v.weight";
inline constexpr char kDecCrossVBias[] = "dec.layer.%d.cross_attn.v.bias";
inline constexpr char kDecCrossOWeight[] = "dec.layer.%d.cross_attn.o.weight";
inline constexpr char kDecCrossOBias[] = "dec.layer.%d.cross_attn.o.bias";
inline constexpr char kDecNorm3Weight[] = "dec.layer.%d.norm3.weight";
inline constexpr char kDecNorm3Bias[] = "dec.layer.%d.norm3.bias";
inline constexpr char kDecFfnUpWeight[] = "dec.layer.%d.ffn.up.weight";
inline constexpr char kDecFfnUpBias[] = "dec.layer.%d.ffn.up.bias";
inline constexpr char kDecFfnDownWeight[] = "dec.layer.%d.ffn.down.weight";
inline constexpr char kDecFfnDownBias[] = "dec.layer.%d.ffn.down.bias";
inline constexpr char kDecNormWeight[] = "dec.norm.weight";
inline constexpr char kDecNormBias[] = "dec.norm.bias";
// Turns the normalized decoder state into one logit per vocabulary entry.
inline constexpr char kDecHeadWeight[] = "dec.head.weight";
inline constexpr char kDecHeadBias[] = "dec.head.bias";

// ---- Graph tensors and dumps -----------------------------------------------------------------------

inline constexpr char kPosEmbIn[] = "pos_emb.in";
inline constexpr char kEncNative[] = "enc.native";
inline constexpr char kEncFinal[] = "enc.final";
// Names the input of the graphs that fill the cross cache, not a tensor of the decoder pass
// itself.
inline constexpr char kDecEncoderOut[] = "dec.encoder_out";
inline constexpr char kDecTokenIds[] = "dec.token_ids";
inline constexpr char kDecPosIds[] = "dec.pos_ids";
// Present only when a pass feeds two or more tokens; a single token may look at every cached row.
inline constexpr char kDecCausalMask[] = "dec.causal_mask";
inline constexpr char kDecTokenEmb[] = "dec.token_emb";
inline constexpr char kDecPosEmb[] = "dec.pos_emb";
inline constexpr char kDecEmbedNorm[] = "dec.embed_norm";
// The state after the final norm, which is the head's direct input.
inline constexpr char kDecBeforeHead[] = "dec.out_before_head";
inline constexpr char kDecLogitsRaw[] = "dec.logits_raw";
// Given to the log-softmax result only. When no log-softmax is applied, the output tensor keeps
// the raw name above.
inline constexpr char kDecLogits[] = "dec.logits";
inline constexpr char kDecArgmax[] = "dec.argmax";
inline constexpr char kStepTokenId[] = "step.token_id";
inline constexpr char kStepPosId[] = "step.pos_id";
// Shared by the single and the batched step graph; most other step inputs have one name for each.
inline constexpr char kStepKvIdx[] = "step.kv_idx";
// The single graph's self-attention mask; the batched graph calls the same input "step.self_mask".
inline constexpr char kStepMask[] = "step.mask";
inline constexpr char kStepTokenIds[] = "step.token_ids";
inline constexpr char kStepPosIds[] = "step.pos_ids";
inline constexpr char kStepSelfMask[] = "step.self_mask";
// Exists in the batched graph only, where utterances share one encoder length and need their own
// masks.
inline constexpr char kStepCrossMask[] = "step.cross_mask";
inline constexpr char kStepArgmax[] = "step.argmax";
// The four cache names are given to tensors that outlive a single graph: self rows grow with each
// token, cross rows are written once per encoder output.
inline constexpr char kKvSelfK[] = "kv_self_k";
inline constexpr char kKvSelfV[] = "kv_self_v";
inline constexpr char kKvCrossK[] = "kv_cross_k";
inline constexpr char kKvCrossV[] = "kv_cross_v";

// ---- The table the numpy reference reads ---------------------------------------------------------

#define VELTO_CANARY_NAME(constant) parakeet::names::NamedTensor{#constant, constant}
// The macro turns the constant's own identifier into the id, so renaming a constant also changes
// the id the reference looks up. A weight added above must be listed here too, or it will be
// missing from the printed table.
inline constexpr parakeet::names::NamedTensor kDecoderTable[] = {
    VELTO_CANARY_NAME(kEncProjWeight),    VELTO_CANARY_NAME(kEncProjBias),
    VELTO_CANARY_NAME(kDecTokenEmbd),     VELTO_CANARY_NAME(kDecPosEnc),
    VELTO_CANARY_NAME(kDecEmbedNormWeight), VELTO_CANARY_NAME(kDecEmbedNormBias),
    VELTO_CANARY_NAME(kDecNorm1Weight),   VELTO_CANARY_NAME(kDecNorm1Bias),
    VELTO_CANARY_NAME(kDecSelfQWeight),   VELTO_CANARY_NAME(kDecSelfQBias),
    VELTO_CANARY_NAME(kDecSelfKWeight),   VELTO_CANARY_NAME(kDecSelfKBias),
    VELTO_CANARY_NAME(kDecSelfVWeight),   VELTO_CANARY_NAME(kDecSelfVBias),
    VELTO_CANARY_NAME(kDecSelfOWeight),   VELTO_CANARY_NAME(kDecSelfOBias),
    VELTO_CANARY_NAME(kDecNorm2Weight),   VELTO_CANARY_NAME(kDecNorm2Bias),
    VELTO_CANARY_NAME(kDecCrossQWeight),  VELTO_CANARY_NAME(kDecCrossQBias),
    VELTO_CANARY_NAME(kDecCrossKWeight),  VELTO_CANARY_NAME(kDecCrossKBias),
    VELTO_CANARY_NAME(kDecCrossVWeight),  VELTO_CANARY_NAME(kDecCrossVBias),
    VELTO_CANARY_NAME(kDecCrossOWeight),  VELTO_CANARY_NAME(kDecCrossOBias),
    VELTO_CANARY_NAME(kDecNorm3Weight),   VELTO_CANARY_NAME(kDecNorm3Bias),
    VELTO_CANARY_NAME(kDecFfnUpWeight),   VELTO_CANARY_NAME(kDecFfnUpBias),
    VELTO_CANARY_NAME(kDecFfnDownWeight), VELTO_CANARY_NAME(kDecFfnDownBias),
    VELTO_CANARY_NAME(kDecNormWeight),    VELTO_CANARY_NAME(kDecNormBias),
    VELTO_CANARY_NAME(kDecHeadWeight),    VELTO_CANARY_NAME(kDecHeadBias),
};
#undef VELTO_CANARY_NAME

// The encoder's table (parakeet's) and the decoder's as "id name" lines.
inline void write_name_table(std::ostream& out) {
  // Parakeet's lines come first, so a reader gets encoder and decoder names from one stream.
  parakeet::names::write_name_table(out);
  // A line reads "kDecNormWeight dec.norm.weight". Layer patterns are printed with their "%d" left
  // in, so the reader has to fill the index itself.
  for (const auto& t : kDecoderTable) out << t.id << ' ' << t.name << '\n';
}

}  // namespace transcribe::canary::names
