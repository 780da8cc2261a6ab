/*
 * Holds string constants in four groups, metadata keys, file tensors, cache tensors and a
 * vocabulary piece, plus indexed, which turns a pattern into one layer's tensor name. A per-layer
 * tensor is a single pattern with "%d", so one constant serves a whole stack of layers; the other
 * names are used as they stand. The strings are a contract with files already written: changing
 * one makes the loader miss that entry in them, while the C++ identifiers can be renamed freely.
 * Being inline, the constants can be included from many source files without clashing definitions.
 */
#pragma once
// Every name a whisper model file uses, written once: the metadata keys the loader reads and
// the tensor names it binds. The loader and the test-model writer both take them from here, so
// a renamed key or tensor cannot leave one of them behind.
//
// A "%d" in a tensor name stands for a layer index; fill it with indexed().

#include <cstdio>
#include <string>

namespace transcribe::whisper::names {

// In model.cpp this is both the name in the operations table and, through kWhisperModelLabel, the
// label handed to the shared loading helpers, so a change here reaches both.
inline constexpr char kArchitecture[] = "whisper";
// The variant of a file that names none.
inline constexpr char kDefaultVariant[] = "whisper";

// ---- Metadata keys ---------------------------------------------------------------------------

inline constexpr char kEncNLayers[] = "stt.whisper.encoder.n_layers";
// The encoder and the decoder have separate keys for layers, width, heads and feed-forward size,
// so equal values still appear under two names.
inline constexpr char kEncDModel[] = "stt.whisper.encoder.d_model";
inline constexpr char kEncNHeads[] = "stt.whisper.encoder.n_heads";
inline constexpr char kEncFfnDim[] = "stt.whisper.encoder.ffn_dim";
inline constexpr char kEncNumMelBins[] = "stt.whisper.encoder.num_mel_bins";
// Whisper's second convolution halves the frame rate, so 3000 mel frames become 1500 source
// positions.
inline constexpr char kEncMaxSourcePositions[] = "stt.whisper.encoder.max_source_positions";
inline constexpr char kEncActivation[] = "stt.whisper.encoder.activation";
inline constexpr char kDecNLayers[] = "stt.whisper.decoder.n_layers";
inline constexpr char kDecDModel[] = "stt.whisper.decoder.d_model";
inline constexpr char kDecNHeads[] = "stt.whisper.decoder.n_heads";
inline constexpr char kDecFfnDim[] = "stt.whisper.decoder.ffn_dim";
inline constexpr char kDecMaxTargetPositions[] = "stt.whisper.decoder.max_target_positions";
// load passes this key to check_vocab_covers along with the tokenizer's token count and
// vocab_size. The end-of-text, <|startofprev|> and language ids are then checked against the same
// size.
inline constexpr char kDecVocabSize[] = "stt.whisper.decoder.vocab_size";
inline constexpr char kDecActivation[] = "stt.whisper.decoder.activation";
inline constexpr char kDecTieWordEmbeddings[] = "stt.whisper.decoder.tie_word_embeddings";
inline constexpr char kDecScaleEmbedding[] = "stt.whisper.decoder.scale_embedding";
inline constexpr char kDecoderStartTokenId[] = "stt.whisper.decoder_start_token_id";
inline constexpr char kNoTimestampsTokenId[] = "stt.whisper.no_timestamps_token_id";
inline constexpr char kSotTokenId[] = "stt.whisper.sot_token_id";
inline constexpr char kTranscribeTokenId[] = "stt.whisper.transcribe_token_id";
inline constexpr char kTranslateTokenId[] = "stt.whisper.translate_token_id";
// When the hyper-parameters hold a negative id for this token, load searches the vocabulary for
// kStartOfPrevPiece instead.
inline constexpr char kPrevSotTokenId[] = "stt.whisper.prev_sot_token_id";
inline constexpr char kSuppressTokens[] = "stt.whisper.suppress_tokens";
inline constexpr char kBeginSuppressTokens[] = "stt.whisper.begin_suppress_tokens";

inline constexpr char kFrontendType[] = "stt.frontend.type";
inline constexpr char kFrontendNumMels[] = "stt.frontend.num_mels";
inline constexpr char kFrontendSampleRate[] = "stt.frontend.sample_rate";
// This value sizes two tables: load asks for n_fft / 2 + 1 bins per mel in the filterbank and for
// n_fft values in the window.
inline constexpr char kFrontendNFft[] = "stt.frontend.n_fft";
inline constexpr char kFrontendWinLength[] = "stt.frontend.win_length";
// Counted in samples: at 16000 Hz a hop of 160 gives 100 frames a second.
inline constexpr char kFrontendHopLength[] = "stt.frontend.hop_length";
// Easily mixed up with kFrontendWindowTensor: this is a metadata key, that one a tensor name, and
// the strings differ only by the "stt." prefix.
inline constexpr char kFrontendWindow[] = "stt.frontend.window";
// build_frontend takes "whisper_logmel" and "per_utterance" and treats them alike; another value
// fails the load.
inline constexpr char kFrontendNormalize[] = "stt.frontend.normalize";
inline constexpr char kFrontendDither[] = "stt.frontend.dither";
inline constexpr char kFrontendPreEmphasis[] = "stt.frontend.pre_emphasis";
inline constexpr char kFrontendFMin[] = "stt.frontend.f_min";
inline constexpr char kFrontendFMax[] = "stt.frontend.f_max";
inline constexpr char kFrontendPadMode[] = "stt.frontend.pad_mode";
inline constexpr char kFrontendCenter[] = "stt.frontend.center";
inline constexpr char kFrontendMelNorm[] = "stt.frontend.mel_norm";
// This key and the next two describe the same span: in whisper, 30 s at 16000 Hz is 480000
// samples, and a hop of 160 makes 3000 frames of it.
inline constexpr char kFrontendChunkLength[] = "stt.frontend.chunk_length";
inline constexpr char kFrontendNSamples[] = "stt.frontend.n_samples";
inline constexpr char kFrontendNbMaxFrames[] = "stt.frontend.nb_max_frames";

// With detection on, the vocabulary must hold a "<|code|>" token for each language listed, or the
// load fails.
inline constexpr char kCapLangDetect[] = "stt.capability.lang_detect";
inline constexpr char kCapTranslate[] = "stt.capability.translate";
inline constexpr char kCapTimestamps[] = "stt.capability.timestamps";

// ---- Tensors (ggml extents, fastest-varying first, in weights.cpp) ----------------------------

inline constexpr char kFrontendMelFilterbank[] = "frontend.mel_filterbank";
// Optional, like the filterbank. load asks for n_fft values here, not win_length.
inline constexpr char kFrontendWindowTensor[] = "frontend.window";

// Names without "%d" stand for one tensor per file and need no call to indexed.
inline constexpr char kEncConv0Weight[] = "enc.conv.0.weight";
inline constexpr char kEncConv0Bias[] = "enc.conv.0.bias";
inline constexpr char kEncConv1Weight[] = "enc.conv.1.weight";
inline constexpr char kEncConv1Bias[] = "enc.conv.1.bias";
inline constexpr char kEncPosEmb[] = "enc.pos_emb.weight";
inline constexpr char kEncFinalNormWeight[] = "enc.final_norm.weight";
inline constexpr char kEncFinalNormBias[] = "enc.final_norm.bias";

inline constexpr char kEncNormAttnWeight[] = "enc.blocks.%d.norm_attn.weight";
inline constexpr char kEncNormAttnBias[] = "enc.blocks.%d.norm_attn.bias";
inline constexpr char kEncAttnQWeight[] = "enc.blocks.%d.attn.q.weight";
inline constexpr char kEncAttnQBias[] = "enc.blocks.%d.attn.q.bias";
// The key projection has a weight but no bias, here and in both decoder attentions, while query,
// value and output have both. Code that treats the four alike has to allow for this.
inline constexpr char kEncAttnKWeight[] = "enc.blocks.%d.attn.k.weight";
inline constexpr char kEncAttnVWeight[] = "enc.blocks.%d.attn.v.weight";
inline constexpr char kEncAttnVBias[] = "enc.blocks.%d.attn.v.bias";
inline constexpr char kEncAttnOutWeight[] = "enc.blocks.%d.attn.out.weight";
inline constexpr char kEncAttnOutBias[] = "enc.blocks.%d.attn.out.bias";
inline constexpr char kEncNormFfnWeight[] = "enc.blocks.%d.norm_ffn.weight";
inline constexpr char kEncNormFfnBias[] = "enc.blocks.%d.norm_ffn.bias";
inline constexpr char kEncFc1Weight[] = "enc.blocks.%d.ffn.fc1.weight";
inline constexpr char kEncFc1Bias[] = "enc.blocks.%d.ffn.fc1.bias";
inline constexpr char kEncFc2Weight[] = "enc.blocks.%d.ffn.fc2.weight";
inline constexpr char kEncFc2Bias[] = "enc.blocks.%d.ffn.fc2.bias";

// Token ids pick rows of this tensor, which is why load refuses special ids outside the
// vocabulary. The list names no separate output projection.
inline constexpr char kDecTokenEmbd[] = "dec.token_embd.weight";
inline constexpr char kDecPosEmb[] = "dec.pos_emb.weight";
inline constexpr char kDecFinalNormWeight[] = "dec.final_norm.weight";
inline constexpr char kDecFinalNormBias[] = "dec.final_norm.bias";

// A decoder block has three norms, before self-attention, cross-attention and feed-forward; an
// encoder block has two.
inline constexpr char kDecNormSelfWeight[] = "dec.blocks.%d.norm_self.weight";
inline constexpr char kDecNormSelfBias[] = "dec.blocks.%d.norm_self.bias";
inline constexpr char kDecSelfQWeight[] = "dec.blocks.%d.self_attn.q.weight";
inline constexpr char kDecSelfQBias[] = "dec.blocks.%d.self_attn.q.bias";
inline constexpr char kDecSelfKWeight[] = "dec.blocks.%d.self_attn.k.weight";
inline constexpr char kDecSelfVWeight[] = "dec.blocks.%d.self_attn.v.weight";
inline constexpr char kDecSelfVBias[] = "dec.blocks.%d.self_attn.v.bias";
inline constexpr char kDecSelfOutWeight[] = "dec.blocks.%d.self_attn.out.weight";
inline constexpr char kDecSelfOutBias[] = "dec.blocks.%d.self_attn.out.bias";
inline constexpr char kDecNormCrossWeight[] = "dec.blocks.%d.norm_cross.weight";
inline constexpr char kDecNormCrossBias[] = "dec.blocks.%d.norm_cross.bias";
inline constexpr char kDecCrossQWeight[] = "dec.blocks.%d.cross_attn.q.weight";
inline constexpr char kDecCrossQBias[] = "dec.blocks.%d.cross_attn.q.bias";
// Cross-attention keys and values come from the encoder output, which stays the same while a
// window is decoded, so they can be computed once and kept in the cross cache.
inline constexpr char kDecCrossKWeight[] = "dec.blocks.%d.cross_attn.k.weight";
inline constexpr char kDecCrossVWeight[] = "dec.blocks.%d.cross_attn.v.weight";
inline constexpr char kDecCrossVBias[] = "dec.blocks.%d.cross_attn.v.bias";
inline constexpr char kDecCrossOutWeight[] = "dec.blocks.%d.cross_attn.out.weight";
inline constexpr char kDecCrossOutBias[] = "dec.blocks.%d.cross_attn.out.bias";
inline constexpr char kDecNormFfnWeight[] = "dec.blocks.%d.norm_ffn.weight";
inline constexpr char kDecNormFfnBias[] = "dec.blocks.%d.norm_ffn.bias";
inline constexpr char kDecFc1Weight[] = "dec.blocks.%d.ffn.fc1.weight";
inline constexpr char kDecFc1Bias[] = "dec.blocks.%d.ffn.fc1.bias";
inline constexpr char kDecFc2Weight[] = "dec.blocks.%d.ffn.fc2.weight";
inline constexpr char kDecFc2Bias[] = "dec.blocks.%d.ffn.fc2.bias";

// ---- Cache tensors ---------------------------------------------------------------------------

inline constexpr char kKvSelfK[] = "kv_self_k";
// Cache names have no "%d", so the name alone does not tell one layer's part from another's.
inline constexpr char kKvSelfV[] = "kv_self_v";
inline constexpr char kKvCrossK[] = "kv_cross_k";
inline constexpr char kKvCrossV[] = "kv_cross_v";
// A ggml lookup by name stops at the first match, so the batched tensors need names of their own
// wherever both sets share a context.
inline constexpr char kKvSelfKBatched[] = "kv_self_k_b";
inline constexpr char kKvSelfVBatched[] = "kv_self_v_b";
inline constexpr char kKvCrossKBatched[] = "kv_cross_k_b";
inline constexpr char kKvCrossVBatched[] = "kv_cross_v_b";
inline constexpr char kEncOut[] = "enc_out";

// ---- Pieces of the vocabulary ----------------------------------------------------------------

inline constexpr char kStartOfPrevPiece[] = "<|startofprev|>";

// A name with its "%d" filled ("enc.blocks.%d.attn.q.weight", 3 → "enc.blocks.3.attn.q.weight").
inline std::string indexed(const char* name, int index) {
  // Ample room: the longest pattern, "dec.blocks.%d.cross_attn.out.weight", takes 43 characters
  // even with a ten-digit index. A longer result would be cut short, not overflow.
  char out[128];
  // The pattern is the format string itself, so it may hold one "%d" and no other conversion; a
  // second would read an argument that is not passed.
  std::snprintf(out, sizeof out, name, index);
  return out;
}

}  // namespace transcribe::whisper::names
