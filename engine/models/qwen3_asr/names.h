/*
 * Holds only compile-time strings, which act as the contract between a model file and the code
 * that loads it. model.cpp takes the architecture label, the front-end tensor names and the chat
 * pieces from here, and prompt.cpp takes the marker that separates language from transcript. A
 * changed string still compiles but no longer matches existing files, so the error appears only
 * when a model is loaded or a transcript parsed.
 */
#pragma once
// Every name a qwen3_asr model file and its run use, written once: metadata keys, tensor names
// ("%d" is a layer index) and the chat pieces the prompt is made of.

namespace transcribe::qwen3_asr::names {

// Serves as the name in the operations table and as the label passed to the loading helpers, so it
// also shows up in their messages.
inline constexpr char kArchitecture[] = "qwen3_asr";
// Used by load when the file's variant is empty. It is spelled with a hyphen, unlike the
// architecture name, so the two are not interchangeable.
inline constexpr char kDefaultVariant[] = "qwen3-asr";

// Joins adjacent string literals at compile time, so the suffix must itself be a literal:
// "encoder.n_layers" becomes "stt.qwen3_asr.encoder.n_layers". The macro is undefined after the
// last key to keep it from leaking into files that include this header.
#define QWEN3_ASR_KEY(suffix) "stt.qwen3_asr." suffix
inline constexpr char kEncNLayers[] = QWEN3_ASR_KEY("encoder.n_layers");
inline constexpr char kEncDModel[] = QWEN3_ASR_KEY("encoder.d_model");
inline constexpr char kEncNHeads[] = QWEN3_ASR_KEY("encoder.n_heads");
inline constexpr char kEncFfnDim[] = QWEN3_ASR_KEY("encoder.ffn_dim");
inline constexpr char kEncNumMelBins[] = QWEN3_ASR_KEY("encoder.num_mel_bins");
inline constexpr char kEncDownsampleHidden[] = QWEN3_ASR_KEY("encoder.downsample_hidden");
inline constexpr char kEncOutputDim[] = QWEN3_ASR_KEY("encoder.output_dim");
inline constexpr char kEncMaxSourcePositions[] = QWEN3_ASR_KEY("encoder.max_source_positions");
inline constexpr char kEncNWindow[] = QWEN3_ASR_KEY("encoder.n_window");
inline constexpr char kEncNWindowInfer[] = QWEN3_ASR_KEY("encoder.n_window_infer");
inline constexpr char kEncConvChunksize[] = QWEN3_ASR_KEY("encoder.conv_chunksize");
inline constexpr char kEncActivation[] = QWEN3_ASR_KEY("encoder.activation");
inline constexpr char kDecNLayers[] = QWEN3_ASR_KEY("decoder.n_layers");
inline constexpr char kDecHiddenSize[] = QWEN3_ASR_KEY("decoder.hidden_size");
inline constexpr char kDecIntermediateSize[] = QWEN3_ASR_KEY("decoder.intermediate_size");
inline constexpr char kDecNHeads[] = QWEN3_ASR_KEY("decoder.n_heads");
inline constexpr char kDecNKvHeads[] = QWEN3_ASR_KEY("decoder.n_kv_heads");
inline constexpr char kDecHeadDim[] = QWEN3_ASR_KEY("decoder.head_dim");
inline constexpr char kDecHiddenAct[] = QWEN3_ASR_KEY("decoder.hidden_act");
inline constexpr char kDecRmsNormEps[] = QWEN3_ASR_KEY("decoder.rms_norm_eps");
inline constexpr char kDecRopeTheta[] = QWEN3_ASR_KEY("decoder.rope_theta");
inline constexpr char kDecMropeT[] = QWEN3_ASR_KEY("decoder.rope_mrope_section_t");
inline constexpr char kDecMropeH[] = QWEN3_ASR_KEY("decoder.rope_mrope_section_h");
inline constexpr char kDecMropeW[] = QWEN3_ASR_KEY("decoder.rope_mrope_section_w");
inline constexpr char kDecMropeInterleaved[] = QWEN3_ASR_KEY("decoder.rope_mrope_interleaved");
// The context length behind max_audio_ms and the context budget in load: a smaller value directly
// shortens the longest audio the model reports.
inline constexpr char kDecMaxPositions[] = QWEN3_ASR_KEY("decoder.max_position_embeddings");
inline constexpr char kDecTieEmbeddings[] = QWEN3_ASR_KEY("decoder.tie_word_embeddings");
// Upper bound for the three audio ids below, which load refuses unless they lie from 0 to this
// size minus 1.
inline constexpr char kDecVocabSize[] = QWEN3_ASR_KEY("decoder.vocab_size");
inline constexpr char kAudioTokenId[] = QWEN3_ASR_KEY("audio_token_id");
inline constexpr char kAudioStartTokenId[] = QWEN3_ASR_KEY("audio_start_token_id");
inline constexpr char kAudioEndTokenId[] = QWEN3_ASR_KEY("audio_end_token_id");
#undef QWEN3_ASR_KEY

// The front-end keys carry no family name, so they are written out in full instead of going
// through the macro.
inline constexpr char kFeType[] = "stt.frontend.type";
inline constexpr char kFeNumMels[] = "stt.frontend.num_mels";
inline constexpr char kFeSampleRate[] = "stt.frontend.sample_rate";
// Together with num_mels this fixes the filterbank size that load expects, (n_fft / 2 + 1) *
// num_mels floats.
inline constexpr char kFeNFft[] = "stt.frontend.n_fft";
inline constexpr char kFeWinLength[] = "stt.frontend.win_length";
// Also sets the time one audio token covers, 8 hops: a hop of 160 samples at 16 kHz makes 80 ms.
inline constexpr char kFeHopLength[] = "stt.frontend.hop_length";
inline constexpr char kFeWindow[] = "stt.frontend.window";
inline constexpr char kFeNormalize[] = "stt.frontend.normalize";
inline constexpr char kFeDither[] = "stt.frontend.dither";
inline constexpr char kFePreEmphasis[] = "stt.frontend.pre_emphasis";
inline constexpr char kFeFMin[] = "stt.frontend.f_min";
inline constexpr char kFeFMax[] = "stt.frontend.f_max";
inline constexpr char kFePadMode[] = "stt.frontend.pad_mode";
inline constexpr char kFeMelNorm[] = "stt.frontend.mel_norm";
inline constexpr char kFeCenter[] = "stt.frontend.center";
inline constexpr char kFeChunkLength[] = "stt.frontend.chunk_length";
inline constexpr char kFeNSamples[] = "stt.frontend.n_samples";
inline constexpr char kFeNbMaxFrames[] = "stt.frontend.nb_max_frames";
// Optional in the file: load falls back to an empty string. The prompt itself is assembled from
// kChatPieces, not from this template.
inline constexpr char kChatTemplate[] = "tokenizer.chat_template";

// This tensor and the window below may be absent from a file. When present, the window is read as
// win_length floats.
inline constexpr char kMelFilterbank[] = "frontend.mel_filterbank";
inline constexpr char kWindowTensor[] = "frontend.window";

// Encoder tensors.
inline constexpr char kConvW[] = "enc.conv.%d.weight";
// A pattern, not a finished name: it takes one integer, so index 0 gives "enc.conv.0.bias". Using
// it unformatted would look for a tensor with a literal "%d" in its name.
inline constexpr char kConvB[] = "enc.conv.%d.bias";
// Has no "%d", as there is one such tensor per model, and no bias name beside it, unlike the
// convolutions above.
inline constexpr char kConvOut[] = "enc.conv_out.weight";
inline constexpr char kEncNormAttnW[] = "enc.blocks.%d.norm_attn.weight";
inline constexpr char kEncNormAttnB[] = "enc.blocks.%d.norm_attn.bias";
inline constexpr char kEncQW[] = "enc.blocks.%d.attn.q.weight";
inline constexpr char kEncQB[] = "enc.blocks.%d.attn.q.bias";
inline constexpr char kEncKW[] = "enc.blocks.%d.attn.k.weight";
inline constexpr char kEncKB[] = "enc.blocks.%d.attn.k.bias";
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
// From here to proj2 the names are again single tensors, used once after the blocks rather than
// per layer.
inline constexpr char kLnPostW[] = "enc.ln_post.weight";
inline constexpr char kLnPostB[] = "enc.ln_post.bias";
inline constexpr char kProj1W[] = "enc.proj1.weight";
inline constexpr char kProj1B[] = "enc.proj1.bias";
inline constexpr char kProj2W[] = "enc.proj2.weight";
inline constexpr char kProj2B[] = "enc.proj2.bias";

// Decoder tensors.
inline constexpr char kTokenEmbd[] = "dec.token_embd.weight";
// Decoder names exist for weights only; the encoder blocks above list a bias beside each weight.
inline constexpr char kDecNormAttn[] = "dec.blocks.%d.norm_attn.weight";
inline constexpr char kDecNormFfn[] = "dec.blocks.%d.norm_ffn.weight";
inline constexpr char kDecQ[] = "dec.blocks.%d.attn.q.weight";
inline constexpr char kDecK[] = "dec.blocks.%d.attn.k.weight";
inline constexpr char kDecV[] = "dec.blocks.%d.attn.v.weight";
inline constexpr char kDecO[] = "dec.blocks.%d.attn.o.weight";
// Normalization of queries and keys has its own weights in each decoder layer, in addition to the
// two block norms.
inline constexpr char kDecQNorm[] = "dec.blocks.%d.attn.q_norm.weight";
inline constexpr char kDecKNorm[] = "dec.blocks.%d.attn.k_norm.weight";
// Gate and up are separate tensors in the file. Loading packs the two together through
// pack_decoder_gate_up, so renaming one affects that step too.
inline constexpr char kDecGate[] = "dec.blocks.%d.ffn.gate.weight";
inline constexpr char kDecUp[] = "dec.blocks.%d.ffn.up.weight";
inline constexpr char kDecDown[] = "dec.blocks.%d.ffn.down.weight";
// No output head is named after this, because the head is tied to the token embedding.
inline constexpr char kOutputNorm[] = "dec.output_norm.weight";

// Chat pieces, in the order of ChatIds.
inline constexpr const char* kChatPieces[] = {"<|im_start|>", "<|im_end|>", "\xC4\x8A", "system", "user", "assistant"};
// Used in two forms: build_language_hint needs it as a single vocabulary piece and appends its id,
// while parse_transcript searches for it as text in the decoded output.
inline constexpr char kAsrText[] = "<asr_text>";

}  // namespace transcribe::qwen3_asr::names
