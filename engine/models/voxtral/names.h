/*
 * Holds compile-time strings that tie the hyper-parameter reader, the weight binding, the
 * tokenizer lookup and the graph builders to the same spellings. Metadata keys, tensor names and
 * control pieces have to match the model file exactly, so changing one stops existing files from
 * loading or changes what is read from them. Names with "%d" are patterns to be formatted with a
 * layer index before use. The constants are inline, so the sources that include them share one
 * definition.
 */
#pragma once
// Every name a voxtral model file and its runs use, written once: metadata keys, tensor names
// ("%d" is a layer index), the prompt's control pieces and the graph tensors' names.

namespace transcribe::voxtral::names {

// Serves both as the name in the operations table and as the label given to the shared readers and
// checks.
inline constexpr char kArchitecture[] = "voxtral";
// Used only when the file names no variant of its own.
inline constexpr char kDefaultVariant[] = "voxtral-mini-3b-2507";

// Joins adjacent string literals at compile time, so the suffix must itself be a literal:
// "encoder.n_layers" becomes "stt.voxtral.encoder.n_layers". It is undefined after the last key so
// that it does not leak into including files.
#define VOXTRAL_KEY(suffix) "stt.voxtral." suffix
// Also passed to part_counts, as the setting that counts the "enc.blocks." tensors.
inline constexpr char kEncNLayers[] = VOXTRAL_KEY("encoder.n_layers");
inline constexpr char kEncDModel[] = VOXTRAL_KEY("encoder.d_model");
inline constexpr char kEncNHeads[] = VOXTRAL_KEY("encoder.n_heads");
inline constexpr char kEncHeadDim[] = VOXTRAL_KEY("encoder.head_dim");
inline constexpr char kEncFfnDim[] = VOXTRAL_KEY("encoder.ffn_dim");
// Must hold the same number as kFeNumMels, or check_hparams refuses the file.
inline constexpr char kEncNumMelBins[] = VOXTRAL_KEY("encoder.num_mel_bins");
inline constexpr char kEncMaxSourcePositions[] = VOXTRAL_KEY("encoder.max_source_positions");
inline constexpr char kEncActivation[] = VOXTRAL_KEY("encoder.activation");
inline constexpr char kProjDownsample[] = VOXTRAL_KEY("projector.downsample_factor");
// Stored although it can be computed; the load requires it to equal encoder.d_model times
// projector.downsample_factor.
inline constexpr char kProjInputDim[] = VOXTRAL_KEY("projector.input_dim");
inline constexpr char kProjHiddenAct[] = VOXTRAL_KEY("projector.hidden_act");
inline constexpr char kDecNLayers[] = VOXTRAL_KEY("decoder.n_layers");
inline constexpr char kDecHiddenSize[] = VOXTRAL_KEY("decoder.hidden_size");
inline constexpr char kDecIntermediateSize[] = VOXTRAL_KEY("decoder.intermediate_size");
inline constexpr char kDecNHeads[] = VOXTRAL_KEY("decoder.n_heads");
inline constexpr char kDecNKvHeads[] = VOXTRAL_KEY("decoder.n_kv_heads");
inline constexpr char kDecHeadDim[] = VOXTRAL_KEY("decoder.head_dim");
inline constexpr char kDecHiddenAct[] = VOXTRAL_KEY("decoder.hidden_act");
inline constexpr char kDecRmsNormEps[] = VOXTRAL_KEY("decoder.rms_norm_eps");
inline constexpr char kDecRopeTheta[] = VOXTRAL_KEY("decoder.rope_theta");
inline constexpr char kDecMaxPositions[] = VOXTRAL_KEY("decoder.max_position_embeddings");
// Optional and read as false when absent. The output head comes from kOutput either way.
inline constexpr char kDecTieEmbeddings[] = VOXTRAL_KEY("decoder.tie_word_embeddings");
inline constexpr char kDecVocabSize[] = VOXTRAL_KEY("decoder.vocab_size");
// Sits directly under the family prefix, outside the encoder, projector and decoder groups. Its
// value must lie inside the decoder's vocabulary.
inline constexpr char kAudioTokenId[] = VOXTRAL_KEY("audio_token_id");
#undef VOXTRAL_KEY

// The front-end keys carry no family name. The one value accepted for this key is "mel".
inline constexpr char kFeType[] = "stt.frontend.type";
inline constexpr char kFeNumMels[] = "stt.frontend.num_mels";
inline constexpr char kFeSampleRate[] = "stt.frontend.sample_rate";
inline constexpr char kFeNFft[] = "stt.frontend.n_fft";
inline constexpr char kFeWinLength[] = "stt.frontend.win_length";
inline constexpr char kFeHopLength[] = "stt.frontend.hop_length";
// A text setting, not to be confused with kWindowTensor, which names the tensor holding the
// window's values.
inline constexpr char kFeWindow[] = "stt.frontend.window";
inline constexpr char kFeNormalize[] = "stt.frontend.normalize";
inline constexpr char kFeDither[] = "stt.frontend.dither";
inline constexpr char kFePreEmphasis[] = "stt.frontend.pre_emphasis";
inline constexpr char kFeFMin[] = "stt.frontend.f_min";
inline constexpr char kFeFMax[] = "stt.frontend.f_max";
// This key, mel_norm and center are optional, with "reflect", "slaney" and true as their defaults.
inline constexpr char kFePadMode[] = "stt.frontend.pad_mode";
inline constexpr char kFeMelNorm[] = "stt.frontend.mel_norm";
inline constexpr char kFeCenter[] = "stt.frontend.center";
// The last three keys are optional and describe one window in seconds, samples and mel frames. A
// stored sample count takes precedence over the seconds, and a stored frame count over the one
// derived from samples and hop.
inline constexpr char kFeChunkLength[] = "stt.frontend.chunk_length";
inline constexpr char kFeNSamples[] = "stt.frontend.n_samples";
inline constexpr char kFeNbMaxFrames[] = "stt.frontend.nb_max_frames";

// Expected to hold num_mels * (n_fft / 2 + 1) values.
inline constexpr char kMelFilterbank[] = "frontend.mel_filterbank";
// Expected to hold win_length values.
inline constexpr char kWindowTensor[] = "frontend.window";

// Encoder tensors.
inline constexpr char kEncConv0W[] = "enc.conv.0.weight";
inline constexpr char kEncConv0B[] = "enc.conv.0.bias";
inline constexpr char kEncConv1W[] = "enc.conv.1.weight";
inline constexpr char kEncConv1B[] = "enc.conv.1.bias";
inline constexpr char kEncPosEmb[] = "enc.pos_emb.weight";
inline constexpr char kEncLnPostW[] = "enc.ln_post.weight";
inline constexpr char kEncLnPostB[] = "enc.ln_post.bias";
// From here to kEncFc2B each name takes one integer, the block index: for block 3 this gives
// "enc.blocks.3.norm_attn.weight". The text before "%d" is repeated as a literal in part_counts,
// so the two must change together.
inline constexpr char kEncNormAttnW[] = "enc.blocks.%d.norm_attn.weight";
inline constexpr char kEncNormAttnB[] = "enc.blocks.%d.norm_attn.bias";
inline constexpr char kEncQW[] = "enc.blocks.%d.attn.q.weight";
inline constexpr char kEncQB[] = "enc.blocks.%d.attn.q.bias";
inline constexpr char kEncKW[] = "enc.blocks.%d.attn.k.weight";
// The key projection has a weight name only, while query, value and output each have a bias as
// well.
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

// Projector and decoder tensors.
inline constexpr char kProj1W[] = "proj.linear_1.weight";
// Neither projector layer has a bias name.
inline constexpr char kProj2W[] = "proj.linear_2.weight";
inline constexpr char kTokenEmbd[] = "dec.token_embd.weight";
// The head has a name separate from the token embedding, so it is looked up as its own tensor even
// when the file says that the embeddings are tied.
inline constexpr char kOutput[] = "dec.output.weight";
// The decoder's per-block names all end in ".weight"; unlike the encoder, it has no bias names.
inline constexpr char kDecNormAttn[] = "dec.blocks.%d.norm_attn.weight";
inline constexpr char kDecNormFfn[] = "dec.blocks.%d.norm_ffn.weight";
inline constexpr char kDecQ[] = "dec.blocks.%d.attn.q.weight";
inline constexpr char kDecK[] = "dec.blocks.%d.attn.k.weight";
inline constexpr char kDecV[] = "dec.blocks.%d.attn.v.weight";
inline constexpr char kDecO[] = "dec.blocks.%d.attn.o.weight";
// After the upload, this tensor and the up tensor of the same block are packed together by
// pack_decoder_ffn; the down tensor is not part of that.
inline constexpr char kDecGate[] = "dec.blocks.%d.ffn.gate.weight";
inline constexpr char kDecUp[] = "dec.blocks.%d.ffn.up.weight";
inline constexpr char kDecDown[] = "dec.blocks.%d.ffn.down.weight";
inline constexpr char kOutputNorm[] = "dec.output_norm.weight";

// The prompt's control pieces, in the order they are resolved at load.
inline constexpr char kInst[] = "[INST]";
// The control pieces are looked up by their exact text, brackets included, and a missing one fails
// the load.
inline constexpr char kBeginAudio[] = "[BEGIN_AUDIO]";
inline constexpr char kInstEnd[] = "[/INST]";
inline constexpr char kTranscribe[] = "[TRANSCRIBE]";

// Graph tensors (also their dump names).
inline constexpr char kMelIn[] = "enc.mel.in";
// The batched input and projector output have names of their own, which keeps their dumps apart
// from those of a single run.
inline constexpr char kMelInBatched[] = "enc.mel.in.batched";
// Takes the block index, giving one name per encoder block, such as "enc.block.0.out". It says
// "block" where the weight names say "blocks".
inline constexpr char kEncBlockFmt[] = "enc.block.%d.out";
inline constexpr char kEncOut[] = "enc.out";
inline constexpr char kProjOut[] = "proj.out";
inline constexpr char kProjOutBatched[] = "proj.out.batched";
inline constexpr char kDecInputIds[] = "dec.input_ids";
inline constexpr char kDecEncOut[] = "dec.enc_out";
inline constexpr char kDecPositions[] = "dec.positions";
inline constexpr char kDecAttnMask[] = "dec.attn_mask";
inline constexpr char kDecTokenEmb[] = "dec.token_emb";
inline constexpr char kDecAudioInjected[] = "dec.audio_injected";
// The decoder's counterpart of kEncBlockFmt, also formatted with a block index.
inline constexpr char kDecBlockFmt[] = "dec.block.%d.out";
inline constexpr char kDecOutBeforeHead[] = "dec.out_before_head";
inline constexpr char kDecLogits[] = "dec.logits_raw";
inline constexpr char kDecLogitsGen8[] = "dec.logits_raw.gen8";

}  // namespace transcribe::voxtral::names
