/*
 * Defines the string constants that cohere code uses to find metadata and tensors, and prints the
 * tensor names as a table for readers outside the program. Constants for single tensors hold a
 * complete name, while those for decoder blocks hold a printf pattern that needs a block index
 * before it can match a tensor. A macro pairs each listed constant with its own spelling to form
 * kDecoderTable, and write_name_table streams parakeet's table followed by that one. The metadata
 * keys, the architecture string and the two encoder output names stay out of the table.
 */
#pragma once
// Every name a cohere model file uses, written once. The encoder's tensors are the
// FastConformer's (parakeet's names); the decoder's ids are canary's, so the numpy reference
// reads both families through their name tables, while the names themselves are cohere's. The
// output layer is the token embedding: its id names that tensor.

#include <ostream>

#include "engine/models/parakeet/names.h"

namespace transcribe::cohere::names {

using parakeet::names::indexed;

// The metadata keys below start with "stt.cohere.", not with this string, so a key cannot be built
// by putting the architecture name in front of a suffix.
inline constexpr char kArchitecture[] = "cohere_asr";

// ---- Metadata keys ---------------------------------------------------------------------------

inline constexpr char kEncNLayers[] = "stt.cohere.encoder.n_layers";
inline constexpr char kEncDModel[] = "stt.cohere.encoder.d_model";
inline constexpr char kEncNHeads[] = "stt.cohere.encoder.n_heads";
inline constexpr char kEncDFf[] = "stt.cohere.encoder.d_ff";
inline constexpr char kEncConvKernel[] = "stt.cohere.encoder.conv_kernel";
inline constexpr char kEncSubsamplingFactor[] = "stt.cohere.encoder.subsampling_factor";
inline constexpr char kEncSubsamplingChannels[] = "stt.cohere.encoder.subsampling_channels";
inline constexpr char kEncPosEmbMaxLen[] = "stt.cohere.encoder.pos_emb_max_len";
inline constexpr char kEncUseBias[] = "stt.cohere.encoder.use_bias";
inline constexpr char kDecNLayers[] = "stt.cohere.decoder.n_layers";
inline constexpr char kDecHiddenSize[] = "stt.cohere.decoder.hidden_size";
inline constexpr char kDecNHeads[] = "stt.cohere.decoder.n_heads";
inline constexpr char kDecInnerSize[] = "stt.cohere.decoder.inner_size";
inline constexpr char kDecMaxSeqLen[] = "stt.cohere.decoder.max_seq_len";
inline constexpr char kDecActivation[] = "stt.cohere.decoder.activation";
// This id sits directly under "stt.cohere.", unlike the decoder's sizes, which have "decoder." in
// their path.
inline constexpr char kDecoderStartTokenId[] = "stt.cohere.decoder_start_token_id";
inline constexpr char kHeadLogSoftmax[] = "stt.cohere.head.log_softmax";
inline constexpr char kHeadTiedWeights[] = "stt.cohere.head.tied_weights";
// The front-end keys carry no family name. The two after this one also lack the "stt." prefix, so
// a scan for keys by that prefix does not find them.
inline constexpr char kFrontendPadMode[] = "stt.frontend.pad_mode";
inline constexpr char kFrontendMelFilterbank[] = "frontend.mel_filterbank";
inline constexpr char kFrontendWindowTable[] = "frontend.window";

// ---- Weight tensors ----------------------------------------------------------------------------

inline constexpr char kEncProjWeight[] = "enc_dec_proj.weight";
inline constexpr char kEncProjBias[] = "enc_dec_proj.bias";
inline constexpr char kDecTokenEmbd[] = "dec.embed.token.weight";
// The position table's name has no ".weight" ending, unlike the token embedding beside it, so code
// that picks tensors by suffix has to treat it separately.
inline constexpr char kDecPosEnc[] = "dec.embed.pos_enc";
inline constexpr char kDecEmbedNormWeight[] = "dec.embed.norm.weight";
inline constexpr char kDecEmbedNormBias[] = "dec.embed.norm.bias";
// From here to the dense_out bias the names are patterns: %d is the block index, so block 3 gives
// "dec.blocks.3.norm_self.weight". Looking up the raw pattern finds nothing. Norm1, Norm2 and
// Norm3 in the constants stand for norm_self, norm_cross and norm_ff in the file, the norms of the
// self-attention, cross-attention and feed-forward parts.
inline constexpr char kDecNorm1Weight[] = "dec.blocks.%d.norm_self.weight";
inline constexpr char kDecNorm1Bias[] = "dec.blocks.%d.norm_self.bias";
inline constexpr char kDecSelfQWeight[] = "dec.blocks.%d.self_attn.q.weight";
inline constexpr char kDecSelfQBias[] = "dec.blocks.%d.self_attn.q.bias";
inline constexpr char kDecSelfKWeight[] = "dec.blocks.%d.self_attn.k.weight";
inline constexpr char kDecSelfKBias[] = "dec.blocks.%d.self_attn.k.bias";
inline constexpr char kDecSelfVWeight[] = "dec.blocks.%d.self_attn.v.weight";
inline constexpr char kDecSelfVBias[] = "dec.blocks.%d.self_attn.v.bias";
inline constexpr char kDecSelfOWeight[] = "dec.blocks.%d.self_attn.out.weight";
inline constexpr char kDecSelfOBias[] = "dec.blocks.%d.self_attn.out.bias";
inline constexpr char kDecNorm2Weight[] = "dec.blocks.%d.norm_cross.weight";
inline constexpr char kDecNorm2Bias[] = "dec.blocks.%d.norm_cross.bias";
inline constexpr char kDecCrossQWeight[] = "dec.blocks.%d.cross_attn.q.weight";
inline constexpr char kDecCrossQBias[] = "dec.blocks.%d.cross_attn.q.bias";
inline constexpr char kDecCrossKWeight[] = "dec.blocks.%d.cross_attn.k.weight";
inline constexpr char kDecCrossKBias[] = "dec.blocks.%d.cross_attn.k.bias";
inline constexpr char kDecCrossVWeight[] = "dec.blocks.%d.cross_attn.v.weight";
inline constexpr char kDecCrossVBias[] = "dec.blocks.%d.cross_attn.v.bias";
inline constexpr char kDecCrossOWeight[] = "dec.blocks.%d.cross_attn.out.weight";
inline constexpr char kDecCrossOBias[] = "dec.blocks.%d.cross_attn.out.bias";
inline constexpr char kDecNorm3Weight[] = "dec.blocks.%d.norm_ff.weight";
inline constexpr char kDecNorm3Bias[] = "dec.blocks.%d.norm_ff.bias";
inline constexpr char kDecFfnUpWeight[] = "dec.blocks.%d.ff.dense_in.weight";
inline constexpr char kDecFfnUpBias[] = "dec.blocks.%d.ff.dense_in.bias";
inline constexpr char kDecFfnDownWeight[] = "dec.blocks.%d.ff.dense_out.weight";
inline constexpr char kDecFfnDownBias[] = "dec.blocks.%d.ff.dense_out.bias";
inline constexpr char kDecNormWeight[] = "dec.final_norm.weight";
inline constexpr char kDecNormBias[] = "dec.final_norm.bias";
inline constexpr char kDecHeadWeight[] = "dec.embed.token.weight";  // tied to the embedding
// Only the bias belongs to the head alone. The weight above is the embedding's own tensor, so
// anything that alters or converts the embedding alters the output scores as well.
inline constexpr char kDecHeadBias[] = "head.bias";

// The encoder output's names before and after the projection.
inline constexpr char kEncFinal[] = "enc.final";
inline constexpr char kEncProjOut[] = "enc_dec_proj.out";

// The # operator turns the argument into text as it is written, so the id is the constant's
// spelling: kDecPosEnc yields the id "kDecPosEnc". Renaming a constant therefore changes the
// printed table and breaks readers that look up the old id. The macro is undefined after the table
// so that it does not leak into including files.
#define VELTO_COHERE_NAME(constant) parakeet::names::NamedTensor{#constant, constant}
// A tensor constant added above reaches the printed table only if it is also listed here; the
// compiler does not notice an omission. kDecTokenEmbd and kDecHeadWeight carry the same tensor
// name, so ids are unique but names are not, and a map from name to id would lose one of them.
inline constexpr parakeet::names::NamedTensor kDecoderTable[] = {
    VELTO_COHERE_NAME(kEncProjWeight),      VELTO_COHERE_NAME(kEncProjBias),
    VELTO_COHERE_NAME(kDecTokenEmbd),       VELTO_COHERE_NAME(kDecPosEnc),
    VELTO_COHERE_NAME(kDecEmbedNormWeight), VELTO_COHERE_NAME(kDecEmbedNormBias),
    VELTO_COHERE_NAME(kDecNorm1Weight),     VELTO_COHERE_NAME(kDecNorm1Bias),
    VELTO_COHERE_NAME(kDecSelfQWeight),     VELTO_COHERE_NAME(kDecSelfQBias),
    VELTO_COHERE_NAME(kDecSelfKWeight),     VELTO_COHERE_NAME(kDecSelfKBias),
    VELTO_COHERE_NAME(kDecSelfVWeight),     VELTO_COHERE_NAME(kDecSelfVBias),
    VELTO_COHERE_NAME(kDecSelfOWeight),     VELTO_COHERE_NAME(kDecSelfOBias),
    VELTO_COHERE_NAME(kDecNorm2Weight),     VELTO_COHERE_NAME(kDecNorm2Bias),
    VELTO_COHERE_NAME(kDecCrossQWeight),    VELTO_COHERE_NAME(kDecCrossQBias),
    VELTO_COHERE_NAME(kDecCrossKWeight),    VELTO_COHERE_NAME(kDecCrossKBias),
    VELTO_COHERE_NAME(kDecCrossVWeight),    VELTO_COHERE_NAME(kDecCrossVBias),
    VELTO_COHERE_NAME(kDecCrossOWeight),    VELTO_COHERE_NAME(kDecCrossOBias),
    VELTO_COHERE_NAME(kDecNorm3Weight),     VELTO_COHERE_NAME(kDecNorm3Bias),
    VELTO_COHERE_NAME(kDecFfnUpWeight),     VELTO_COHERE_NAME(kDecFfnUpBias),
    VELTO_COHERE_NAME(kDecFfnDownWeight),   VELTO_COHERE_NAME(kDecFfnDownBias),
    VELTO_COHERE_NAME(kDecNormWeight),      VELTO_COHERE_NAME(kDecNormBias),
    VELTO_COHERE_NAME(kDecHeadWeight),      VELTO_COHERE_NAME(kDecHeadBias),
};
#undef VELTO_COHERE_NAME

// Each line is the id, one space and the name, with patterns left unexpanded, as in
// "kDecNorm1Weight dec.blocks.%d.norm_self.weight". The reader fills in the block index. The inner
// call must stay qualified: a plain write_name_table(out) would find this function and recurse
// without end.
inline void write_name_table(std::ostream& out) {
  parakeet::names::write_name_table(out);
  for (const auto& t : kDecoderTable) out << t.id << ' ' << t.name << '\n';
}

}  // namespace transcribe::cohere::names
