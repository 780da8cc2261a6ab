/*
 * Defines string constants only and runs no code; other moss sources refer to an entry by its
 * constant instead of spelling the string. Names fall into two kinds: finished strings, and
 * patterns containing "%d" that have to be formatted with a block or layer index before they match
 * anything. Metadata keys come first, then the tensors stored in the model, then the names given
 * to tensors while a graph is built. Metadata and stored tensor names are a contract with existing
 * model files, so changing such a string means those files no longer match.
 */
#pragma once
// Every name a moss model file and its runs use, written once: metadata keys, tensor names ("%d"
// is a block or layer index) and the graph tensors' names (also their dump names).

namespace transcribe::moss::names {

// These are inline arrays, so all sources share one object for each name. Compare them by content:
// == between two character arrays compares addresses.
inline constexpr char kArchitecture[] = "moss";
inline constexpr char kDefaultVariant[] = "moss-transcribe-diarize";

// Adjacent string literals are joined at compile time, so MOSS_KEY("encoder.n_layers") becomes
// "stt.moss.encoder.n_layers". The suffix must itself be a literal. A macro ignores namespaces,
// hence the #undef after the last use.
#define MOSS_KEY(suffix) "stt.moss." suffix
inline constexpr char kEncNLayers[] = MOSS_KEY("encoder.n_layers");
inline constexpr char kEncDModel[] = MOSS_KEY("encoder.d_model");
inline constexpr char kEncNHeads[] = MOSS_KEY("encoder.n_heads");
inline constexpr char kEncFfnDim[] = MOSS_KEY("encoder.ffn_dim");
inline constexpr char kEncNumMelBins[] = MOSS_KEY("encoder.num_mel_bins");
inline constexpr char kEncMaxSourcePositions[] = MOSS_KEY("encoder.max_source_positions");
inline constexpr char kEncActivation[] = MOSS_KEY("encoder.activation");
inline constexpr char kAdaptorInputDim[] = MOSS_KEY("adaptor.input_dim");
// This key sits directly under "stt.moss.", without an encoder or adaptor section, as do the token
// and prompt keys further down.
inline constexpr char kAudioMergeSize[] = MOSS_KEY("audio_merge_size");
inline constexpr char kDecNLayers[] = MOSS_KEY("decoder.n_layers");
inline constexpr char kDecHiddenSize[] = MOSS_KEY("decoder.hidden_size");
inline constexpr char kDecIntermediateSize[] = MOSS_KEY("decoder.intermediate_size");
inline constexpr char kDecNHeads[] = MOSS_KEY("decoder.n_heads");
// Separate from the head count because grouped-query attention lets several query heads share one
// key/value head.
inline constexpr char kDecNKvHeads[] = MOSS_KEY("decoder.n_kv_heads");
// Stored in its own right, so it need not equal hidden_size / n_heads.
inline constexpr char kDecHeadDim[] = MOSS_KEY("decoder.head_dim");
inline constexpr char kDecHiddenAct[] = MOSS_KEY("decoder.hidden_act");
inline constexpr char kDecRmsNormEps[] = MOSS_KEY("decoder.rms_norm_eps");
inline constexpr char kDecRopeTheta[] = MOSS_KEY("decoder.rope_theta");
inline constexpr char kDecMaxPositions[] = MOSS_KEY("decoder.max_position_embeddings");
// With tied embeddings the output projection reuses the token embedding matrix; the decoder tensor
// names below list no separate head weight.
inline constexpr char kDecTieEmbeddings[] = MOSS_KEY("decoder.tie_word_embeddings");
inline constexpr char kDecVocabSize[] = MOSS_KEY("decoder.vocab_size");
inline constexpr char kAudioTokenId[] = MOSS_KEY("audio_token_id");
// Can be fractional: at 12.5 tokens a second and a marker every 5 seconds, expand_audio_tokens
// cuts 62.5 to a step of 62 tokens.
inline constexpr char kAudioTokensPerSecond[] = MOSS_KEY("audio_tokens_per_second");
inline constexpr char kTimeMarkerEverySeconds[] = MOSS_KEY("time_marker_every_seconds");
inline constexpr char kEnableTimeMarker[] = MOSS_KEY("enable_time_marker");
inline constexpr char kPromptPrefixTokens[] = MOSS_KEY("prompt_prefix_tokens");
inline constexpr char kPromptSuffixTokens[] = MOSS_KEY("prompt_suffix_tokens");
// Order matters, since the marker code uses the digit's value as the index. With any count other
// than ten, expand_audio_tokens writes no markers.
inline constexpr char kDigitTokens[] = MOSS_KEY("digit_tokens");
// The instruction as text, needed when hot words are appended to it: build_hotword_suffix encodes
// the two together and puts the head and tail tokens around the result.
inline constexpr char kPromptInstruction[] = MOSS_KEY("prompt_instruction");
inline constexpr char kInstructionHeadTokens[] = MOSS_KEY("prompt_instruction_head_tokens");
inline constexpr char kInstructionTailTokens[] = MOSS_KEY("prompt_instruction_tail_tokens");
#undef MOSS_KEY

// The front-end keys carry no family name, so they are written out in full instead of going
// through MOSS_KEY.
inline constexpr char kFeType[] = "stt.frontend.type";
inline constexpr char kFeNumMels[] = "stt.frontend.num_mels";
inline constexpr char kFeSampleRate[] = "stt.frontend.sample_rate";
inline constexpr char kFeNFft[] = "stt.frontend.n_fft";
inline constexpr char kFeWinLength[] = "stt.frontend.win_length";
inline constexpr char kFeHopLength[] = "stt.frontend.hop_length";
inline constexpr char kFeWindow[] = "stt.frontend.window";
inline constexpr char kFeNormalize[] = "stt.frontend.normalize";
inline constexpr char kFeDither[] = "stt.frontend.dither";
inline constexpr char kFePreEmphasis[] = "stt.frontend.pre_emphasis";
inline constexpr char kFeFMin[] = "stt.frontend.f_min";
inline constexpr char kFeFMax[] = "stt.frontend.f_max";
inline constexpr char kFePadMode[] = "stt.frontend.pad_mode";
inline constexpr char kFeCenter[] = "stt.frontend.center";
inline constexpr char kFeMelNorm[] = "stt.frontend.mel_norm";
inline constexpr char kFeChunkLength[] = "stt.frontend.chunk_length";
inline constexpr char kFeNSamples[] = "stt.frontend.n_samples";
inline constexpr char kFeNbMaxFrames[] = "stt.frontend.nb_max_frames";

inline constexpr char kMelFilterbank[] = "frontend.mel_filterbank";
// A tensor name, easily confused with the metadata key kFeWindow: "frontend.window" here,
// "stt.frontend.window" there.
inline constexpr char kWindowTensor[] = "frontend.window";

// Encoder and adaptor tensors.
inline constexpr char kEncConv0W[] = "enc.conv.0.weight";
inline constexpr char kEncConv0B[] = "enc.conv.0.bias";
inline constexpr char kEncConv1W[] = "enc.conv.1.weight";
inline constexpr char kEncConv1B[] = "enc.conv.1.bias";
inline constexpr char kEncPosEmb[] = "enc.pos_emb.weight";
inline constexpr char kEncFinalNormW[] = "enc.final_norm.weight";
inline constexpr char kEncFinalNormB[] = "enc.final_norm.bias";
// Block 3 gives "enc.blocks.3.norm_attn.weight". Looking up the unformatted pattern finds no
// tensor.
inline constexpr char kEncNormAttnW[] = "enc.blocks.%d.norm_attn.weight";
inline constexpr char kEncNormAttnB[] = "enc.blocks.%d.norm_attn.bias";
inline constexpr char kEncQW[] = "enc.blocks.%d.attn.q.weight";
inline constexpr char kEncQB[] = "enc.blocks.%d.attn.q.bias";
// The key projection has a weight only; query, value and output each have a bias as well.
inline constexpr char kEncKW[] = "enc.blocks.%d.attn.k.weight";
inline constexpr char kEncVW[] = "enc.blocks.%d.attn.v.weight";
inline constexpr char kEncVB[] = "enc.blocks.%d.attn.v.bias";
inline constexpr char kEncOutW[] = "enc.blocks.%d.attn.out.weight";
inline constexpr char kEncOutB[] = "enc.blocks.%d.attn.out.bias";
inline constexpr char kEncNormFfnW[] = "enc.blocks.%d.norm_ffn.weight";
inline constexpr char kEncNormFfnB[] = "enc.blocks.%d.norm_ffn.bias";
inline constexpr char kEncFc1W[] = "enc.blocks.%d.ffn.fc1.weight";
inline constexpr char kEncFc1B[] = "enc.blocks.%d.ffn.fc1.bias";
inline constexpr char kEncFc2W[] = "enc.blocks.%d.ffn.fc2.weight";
inline constexpr char kEncFc2B[] = "enc.blocks.%d.ffn.fc2.bias";
inline constexpr char kAdaptorFc1W[] = "adaptor.fc1.weight";
inline constexpr char kAdaptorFc1B[] = "adaptor.fc1.bias";
inline constexpr char kAdaptorFc2W[] = "adaptor.fc2.weight";
inline constexpr char kAdaptorFc2B[] = "adaptor.fc2.bias";
inline constexpr char kAdaptorNormOutW[] = "adaptor.norm_out.weight";
inline constexpr char kAdaptorNormOutB[] = "adaptor.norm_out.bias";

// Decoder tensors.
inline constexpr char kTokenEmbd[] = "dec.token_embd.weight";
// The decoder's norms have a scale but no bias, as usual for RMS normalisation, unlike the
// encoder's weight and bias pairs.
inline constexpr char kDecNormAttn[] = "dec.blocks.%d.norm_attn.weight";
inline constexpr char kDecNormFfn[] = "dec.blocks.%d.norm_ffn.weight";
inline constexpr char kDecQ[] = "dec.blocks.%d.attn.q.weight";
inline constexpr char kDecK[] = "dec.blocks.%d.attn.k.weight";
inline constexpr char kDecV[] = "dec.blocks.%d.attn.v.weight";
inline constexpr char kDecO[] = "dec.blocks.%d.attn.o.weight";
// Queries and keys have a norm of their own in each block; values have none.
inline constexpr char kDecQNorm[] = "dec.blocks.%d.attn.q_norm.weight";
inline constexpr char kDecKNorm[] = "dec.blocks.%d.attn.k_norm.weight";
inline constexpr char kDecGate[] = "dec.blocks.%d.ffn.gate.weight";
inline constexpr char kDecUp[] = "dec.blocks.%d.ffn.up.weight";
inline constexpr char kDecDown[] = "dec.blocks.%d.ffn.down.weight";
inline constexpr char kOutputNorm[] = "dec.output_norm.weight";

// Graph tensors of the encoder and adaptor.
inline constexpr char kMelIn[] = "enc.mel.in";
inline constexpr char kEncPosAdd[] = "enc.pos_add.out";
// Singular "block", where the stored weights use "enc.blocks."; a search for one prefix does not
// find the other.
inline constexpr char kEncBlockFmt[] = "enc.block.%d.out";
inline constexpr char kEncLnPost[] = "enc.ln_post.out";
inline constexpr char kMergeIn[] = "enc.merge.in";
inline constexpr char kMergeOut[] = "enc.merge.out";
inline constexpr char kAdaptorOut[] = "enc.adaptor.out";

// Graph tensors of the decoder.
inline constexpr char kDecInputIds[] = "dec.input_ids";
inline constexpr char kDecAudioDense[] = "dec.audio_dense";
// Holds 1 where the token's own embedding stays and 0 where an audio row takes its place: three
// prompt tokens with audio at index 1 give 1, 0, 1.
inline constexpr char kDecKeepMask[] = "dec.keep_mask";
inline constexpr char kDecPositions[] = "dec.positions";
inline constexpr char kDecAttnMask[] = "dec.attn_mask";
inline constexpr char kDecTokenEmb[] = "dec.token_emb";
inline constexpr char kDecAudioInjected[] = "dec.audio_injected";
inline constexpr char kDecBlockFmt[] = "dec.block.%d.out";
inline constexpr char kDecOutBeforeHead[] = "dec.out_before_head";
inline constexpr char kDecLogits[] = "dec.logits_raw";
// Begins with the whole of kDecLogits, so matching by prefix would catch both; compare complete
// names.
inline constexpr char kDecLogitsGen8[] = "dec.logits_raw.gen8";
// The chunk inputs repeat the decoder input names under "dec.chunk." and add kv_idx, so the two
// sets stay distinct when looked up by name.
inline constexpr char kChunkInputIds[] = "dec.chunk.input_ids";
inline constexpr char kChunkAudioDense[] = "dec.chunk.audio_dense";
inline constexpr char kChunkKeepMask[] = "dec.chunk.keep_mask";
inline constexpr char kChunkPositions[] = "dec.chunk.positions";
inline constexpr char kChunkKvIdx[] = "dec.chunk.kv_idx";
inline constexpr char kChunkAttnMask[] = "dec.chunk.attn_mask";
// The one decoder graph name here without the "dec." prefix, so a filter on that prefix misses it.
inline constexpr char kBatchPrefillLogits[] = "prefill.logits";

}  // namespace transcribe::moss::names
