/*
 * Keeps the strings that tie the model file, the graphs and the dumps together as compile-time
 * constants, so that code on either side of a lookup spells a name the same way. Keys and weight
 * names are a contract with the model files: changing one makes the load look for something
 * existing files do not hold. Graph tensor names matter only inside the program and to whatever
 * reads its dumps. One helper turns a layer pattern into a concrete name, and another prints the
 * weight names beside fixed roles for an outside reader.
 */
#pragma once
// Every name a voxtral_realtime model file and its graphs use, written once: metadata keys,
// tensor names ("%d" is a layer index) and the graph tensors the dumps read.

#include <cstdio>
#include <ostream>
#include <string>
#include <utility>

namespace transcribe::voxtral_realtime::names {

// Serves as the log label in model.cpp and as the name in the operations table too.
inline constexpr char kArchitecture[] = "voxtral_realtime";
// The load falls back on this when the file gives no variant.
inline constexpr char kDefaultVariant[] = "voxtral-mini-4b-realtime-2602";

// Adjacent string literals are joined at compile time, so VRT_KEY("encoder.n_layers") is
// "stt.voxtral_realtime.encoder.n_layers"; the suffix has to be a literal. The macro is undefined
// after the last key so that it does not reach the files that include this one.
#define VRT_KEY(suffix) "stt.voxtral_realtime." suffix
inline constexpr char kEncNLayers[] = VRT_KEY("encoder.n_layers");
inline constexpr char kEncDModel[] = VRT_KEY("encoder.d_model");
inline constexpr char kEncNHeads[] = VRT_KEY("encoder.n_heads");
inline constexpr char kEncNKvHeads[] = VRT_KEY("encoder.n_kv_heads");
inline constexpr char kEncHeadDim[] = VRT_KEY("encoder.head_dim");
inline constexpr char kEncFfnDim[] = VRT_KEY("encoder.ffn_dim");
// The mel front end has to deliver exactly this many bands: the offline run fails on any other
// count, and a batch marks the utterance as failed.
inline constexpr char kEncNumMelBins[] = VRT_KEY("encoder.num_mel_bins");
inline constexpr char kEncMaxPositions[] = VRT_KEY("encoder.max_position_embeddings");
// Sets the reach of the encoder's attention mask and, with the piece length, the slots of a
// stream's encoder cache.
inline constexpr char kEncSlidingWindow[] = VRT_KEY("encoder.sliding_window");
inline constexpr char kEncRopeTheta[] = VRT_KEY("encoder.rope_theta");
inline constexpr char kEncRmsNormEps[] = VRT_KEY("encoder.rms_norm_eps");
inline constexpr char kEncHiddenAct[] = VRT_KEY("encoder.hidden_act");
// Encoder frames stacked into one audio token. As two mel frames make an encoder frame, a factor
// of 4 means 8 mel frames per token.
inline constexpr char kProjDownsample[] = VRT_KEY("projector.downsample_factor");
inline constexpr char kProjInputDim[] = VRT_KEY("projector.input_dim");
inline constexpr char kProjHiddenAct[] = VRT_KEY("projector.hidden_act");
// With 8 mel frames per token and a hop of 160 samples, a token covers 1280 samples, which is 80
// ms at 16 kHz.
inline constexpr char kProjAudioLengthPerTok[] = VRT_KEY("projector.audio_length_per_tok");
inline constexpr char kDecNLayers[] = VRT_KEY("decoder.n_layers");
inline constexpr char kDecHiddenSize[] = VRT_KEY("decoder.hidden_size");
inline constexpr char kDecIntermediateSize[] = VRT_KEY("decoder.intermediate_size");
inline constexpr char kDecNHeads[] = VRT_KEY("decoder.n_heads");
inline constexpr char kDecNKvHeads[] = VRT_KEY("decoder.n_kv_heads");
inline constexpr char kDecHeadDim[] = VRT_KEY("decoder.head_dim");
inline constexpr char kDecHiddenAct[] = VRT_KEY("decoder.hidden_act");
inline constexpr char kDecRmsNormEps[] = VRT_KEY("decoder.rms_norm_eps");
inline constexpr char kDecRopeTheta[] = VRT_KEY("decoder.rope_theta");
inline constexpr char kDecSlidingWindow[] = VRT_KEY("decoder.sliding_window");
// The limit on a clip's length: a clip whose audio tokens reach this number is refused as too
// long.
inline constexpr char kDecMaxPositions[] = VRT_KEY("decoder.max_position_embeddings");
inline constexpr char kDecTieEmbeddings[] = VRT_KEY("decoder.tie_word_embeddings");
// Has to equal the tokenizer's size and exceed kDefaultDraftToken, or the load fails.
inline constexpr char kDecVocabSize[] = VRT_KEY("decoder.vocab_size");
inline constexpr char kTimeDefaultDelay[] = VRT_KEY("time.default_num_delay_tokens");
inline constexpr char kTimeEmbedTheta[] = VRT_KEY("time.embed_theta");
inline constexpr char kTimeEmbedDim[] = VRT_KEY("time.embed_dim");
inline constexpr char kTimeAdaHidden[] = VRT_KEY("time.ada_hidden");
// The load quotes this key in its error message when the id lies outside the decoder's vocabulary.
inline constexpr char kStreamingPadTokenId[] = VRT_KEY("streaming_pad_token_id");
#undef VRT_KEY

// The front end's keys have a prefix without the family's name, so they are written out in full.
inline constexpr char kFeType[] = "stt.frontend.type";
inline constexpr char kFeNumMels[] = "stt.frontend.num_mels";
inline constexpr char kFeSampleRate[] = "stt.frontend.sample_rate";
inline constexpr char kFeNFft[] = "stt.frontend.n_fft";
inline constexpr char kFeWinLength[] = "stt.frontend.win_length";
inline constexpr char kFeHopLength[] = "stt.frontend.hop_length";
inline constexpr char kFeWindow[] = "stt.frontend.window";
inline constexpr char kFeNormalize[] = "stt.frontend.normalize";
inline constexpr char kFeGlobalLogMelMax[] = "stt.frontend.global_log_mel_max";
inline constexpr char kFeDither[] = "stt.frontend.dither";
inline constexpr char kFePreEmphasis[] = "stt.frontend.pre_emphasis";
inline constexpr char kFeFMin[] = "stt.frontend.f_min";
inline constexpr char kFeFMax[] = "stt.frontend.f_max";
inline constexpr char kFePadMode[] = "stt.frontend.pad_mode";
inline constexpr char kFeCenter[] = "stt.frontend.center";
inline constexpr char kFeMelNorm[] = "stt.frontend.mel_norm";

// These two are tensors, not metadata keys. They feed the mel configuration, and a file without
// them still loads as far as this lookup is concerned.
inline constexpr char kMelFilterbank[] = "frontend.mel_filterbank";
inline constexpr char kWindowTensor[] = "frontend.window";

// Encoder tensors.
inline constexpr char kConv0W[] = "enc.conv.0.weight";
inline constexpr char kConv0B[] = "enc.conv.0.bias";
inline constexpr char kConv1W[] = "enc.conv.1.weight";
inline constexpr char kConv1B[] = "enc.conv.1.bias";
inline constexpr char kEncFinalNorm[] = "enc.final_norm.weight";
inline constexpr char kEncNormAttn[] = "enc.blocks.%d.norm_attn.weight";
inline constexpr char kEncQW[] = "enc.blocks.%d.attn.q.weight";
// Biases are uneven in the encoder: q, v and out have one and k has none, and in the feed-forward
// part only down has one. The decoder's names include no bias at all.
inline constexpr char kEncQB[] = "enc.blocks.%d.attn.q.bias";
inline constexpr char kEncKW[] = "enc.blocks.%d.attn.k.weight";
inline constexpr char kEncVW[] = "enc.blocks.%d.attn.v.weight";
inline constexpr char kEncVB[] = "enc.blocks.%d.attn.v.bias";
inline constexpr char kEncOutW[] = "enc.blocks.%d.attn.out.weight";
inline constexpr char kEncOutB[] = "enc.blocks.%d.attn.out.bias";
inline constexpr char kEncNormFfn[] = "enc.blocks.%d.norm_ffn.weight";
inline constexpr char kEncGate[] = "enc.blocks.%d.ffn.gate.weight";
inline constexpr char kEncUp[] = "enc.blocks.%d.ffn.up.weight";
inline constexpr char kEncDownW[] = "enc.blocks.%d.ffn.down.weight";
inline constexpr char kEncDownB[] = "enc.blocks.%d.ffn.down.bias";

// Projector.
inline constexpr char kProj1[] = "proj.linear_1.weight";
inline constexpr char kProj2[] = "proj.linear_2.weight";

// Decoder tensors.
inline constexpr char kTokenEmbd[] = "dec.token_embd.weight";
inline constexpr char kDecNormAttn[] = "dec.blocks.%d.norm_attn.weight";
inline constexpr char kDecNormFfn[] = "dec.blocks.%d.norm_ffn.weight";
inline constexpr char kDecQ[] = "dec.blocks.%d.attn.q.weight";
inline constexpr char kDecK[] = "dec.blocks.%d.attn.k.weight";
inline constexpr char kDecV[] = "dec.blocks.%d.attn.v.weight";
inline constexpr char kDecO[] = "dec.blocks.%d.attn.o.weight";
inline constexpr char kDecGate[] = "dec.blocks.%d.ffn.gate.weight";
inline constexpr char kDecUp[] = "dec.blocks.%d.ffn.up.weight";
inline constexpr char kDecDown[] = "dec.blocks.%d.ffn.down.weight";
inline constexpr char kDecAda1[] = "dec.blocks.%d.ada.linear_1.weight";
inline constexpr char kDecAda2[] = "dec.blocks.%d.ada.linear_2.weight";
inline constexpr char kOutputNorm[] = "dec.output_norm.weight";
inline constexpr char kTimeInvFreq[] = "dec.time_embed.inv_freq";

// Graph tensors (also the dump names).
inline constexpr char kMelIn[] = "enc.mel.in";
inline constexpr char kEncPositions[] = "enc.positions";
inline constexpr char kEncMask[] = "enc.attn_mask";
inline constexpr char kEmbedderOut[] = "enc.embedder.out";
inline constexpr char kEncBlockOut[] = "enc.block.%d.out";
inline constexpr char kEncOut[] = "enc.out";
inline constexpr char kProjOut[] = "proj.out";
// The batched encoder graph's tensors have names of their own, which keeps them apart from the
// single-clip ones above.
inline constexpr char kMelInBatched[] = "enc.mel.in.batched";
inline constexpr char kEncPositionsBatched[] = "enc.positions.batched";
inline constexpr char kEncMaskBatched[] = "enc.attn_mask.batched";
inline constexpr char kProjOutBatched[] = "proj.out.batched";
inline constexpr char kMelChunkIn[] = "enc.mel.chunk.in";
inline constexpr char kConv0Cache[] = "enc.conv0.cache";
inline constexpr char kConv1Cache[] = "enc.conv1.cache";
// The second convolution's state for the following piece, an output of the graph. The first
// convolution's carried state is plain mel frames (EncoderState::conv0_cache), for which no such
// output is named.
inline constexpr char kConv1CacheNext[] = "enc.conv1.cache.next";
inline constexpr char kEmbedderChunkOut[] = "enc.embedder.chunk.out";
inline constexpr char kChunkEmbedIn[] = "enc.chunk.embed_in";
inline constexpr char kChunkPositions[] = "enc.chunk.positions";
inline constexpr char kChunkMask[] = "enc.chunk.mask";
inline constexpr char kChunkEncOut[] = "enc.chunk.enc_out";
inline constexpr char kChunkProjOut[] = "enc.chunk.proj_out";
inline constexpr char kAdaScale[] = "ada.scale_all";
inline constexpr char kDecInputIds[] = "dec.input_ids";
inline constexpr char kDecAudioIn[] = "dec.audio_in";
inline constexpr char kDecKeepMask[] = "dec.keep_mask";
inline constexpr char kDecPositions[] = "dec.positions";
inline constexpr char kDecMask[] = "dec.attn_mask";
inline constexpr char kDecTokenEmb[] = "dec.token_emb";
inline constexpr char kDecAudioInjected[] = "dec.audio_injected";
inline constexpr char kDecBlockOut[] = "dec.block.%d.out";
inline constexpr char kDecBeforeHead[] = "dec.out_before_head";
// The teacher-forced pass writes the row that predicts the first decoded token under this name,
// and the row eight positions later under the gen8 name.
inline constexpr char kDecLogitsRaw[] = "dec.logits_raw";
inline constexpr char kDecLogitsAll[] = "dec.logits_all";
inline constexpr char kDecLogitsGen8[] = "dec.logits_raw.gen8";
// A verify cycle's inputs and logits, dumped as "<name>.<cycle>" from cycle 1 on.
inline constexpr char kVerifyInputIds[] = "verify.input_ids";
inline constexpr char kVerifyPositions[] = "verify.positions";
inline constexpr char kVerifyLogits[] = "verify.logits";
inline constexpr char kStreamLogits[] = "stream.logits_raw";
inline constexpr char kStreamLogitsGen8[] = "stream.logits_raw.gen8";

// A layer tensor's name.
inline std::string indexed(const char* fmt, int i) {
  // snprintf ends the name within the buffer and would cut one longer than 95 characters; the
  // patterns here are about 30 characters plus the index. fmt has to contain exactly one "%d":
  // indexed(kEncQW, 3) gives "enc.blocks.3.attn.q.weight".
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, i);
  return buf;
}

// "role name" lines the numpy reference finds the tensors by.
inline void write_name_table(std::ostream& out) {
  // The reader looks names up by role, so a role stays as it is when its name changes. Encoder,
  // projector and decoder weights are listed; the front end's two tensors are not.
  const std::pair<const char*, const char*> rows[] = {
      {"conv0_w", kConv0W},       {"conv0_b", kConv0B},         {"conv1_w", kConv1W},     {"conv1_b", kConv1B},
      {"enc_final_norm", kEncFinalNorm}, {"enc_norm_attn", kEncNormAttn}, {"enc_q_w", kEncQW}, {"enc_q_b", kEncQB},
      {"enc_k_w", kEncKW},        {"enc_v_w", kEncVW},          {"enc_v_b", kEncVB},      {"enc_out_w", kEncOutW},
      {"enc_out_b", kEncOutB},    {"enc_norm_ffn", kEncNormFfn}, {"enc_gate", kEncGate},  {"enc_up", kEncUp},
      {"enc_down_w", kEncDownW},  {"enc_down_b", kEncDownB},    {"proj1", kProj1},        {"proj2", kProj2},
      {"token_embd", kTokenEmbd}, {"dec_norm_attn", kDecNormAttn}, {"dec_norm_ffn", kDecNormFfn}, {"dec_q", kDecQ},
      {"dec_k", kDecK},           {"dec_v", kDecV},             {"dec_o", kDecO},         {"dec_gate", kDecGate},
      {"dec_up", kDecUp},         {"dec_down", kDecDown},       {"dec_ada1", kDecAda1},   {"dec_ada2", kDecAda2},
      {"output_norm", kOutputNorm}, {"time_inv_freq", kTimeInvFreq},
  };
  // Patterns go out unexpanded, as in "enc_q_w enc.blocks.%d.attn.q.weight". Neither column
  // contains a space, so a line splits cleanly at the one between them.
  for (const auto& [role, name] : rows) out << role << ' ' << name << '\n';
}

}  // namespace transcribe::voxtral_realtime::names
