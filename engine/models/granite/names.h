/*
 * Holds the granite strings as compile-time constants and can print the weight names as a text
 * table. Most constants are complete names, but those with "%d" are patterns that need indexed()
 * to fill in a block number before they match a tensor. Names that differ between granite and
 * granite_nar are grouped in structs of pointers, so shared code can take one family's set as an
 * argument. write_name_table prints kTensorTable first and then the encoder block's names, leaving
 * the "%d" in place for the reader to fill.
 */
#pragma once
// Every name a granite model file and its runs use, written once: metadata keys, tensor names
// ("%d" is a block index), graph input and dump names, the tokenizer's special pieces and the
// prompt's fixed texts. The loader, the test-model writer and (through write_name_table) the
// numpy reference take them from here.

#include <cstdio>
#include <ostream>
#include <string>
#include <utility>

namespace transcribe::granite::names {

// The constants are inline arrays, so every source file that includes the header shares one object
// per name. This one becomes the name in kGraniteOps.
inline constexpr char kArchitecture[] = "granite_speech";
// Passed to the shared loading helpers, which use it to say which family a message is about; it is
// not the architecture name.
inline constexpr char kLabel[] = "granite";
// load() takes this name when the load context carries no variant.
inline constexpr char kDefaultVariant[] = "granite-speech";
inline constexpr char kVariant41[] = "granite-speech-4.1-2b";
inline constexpr char kVariantPlus[] = "granite-speech-4.1-2b-plus";

// ---- Metadata keys ---------------------------------------------------------------------------

inline constexpr char kCapWordTimestamps[] = "stt.capability.word_timestamps";
// Like the word-timestamp key, these three are optional booleans: an absent key counts as false,
// and read_capabilities then leaves the matching feature bit as it was.
inline constexpr char kCapDiarization[] = "stt.capability.speaker_diarization";
inline constexpr char kCapVocabulary[] = "stt.capability.vocabulary";
inline constexpr char kCapTranscriptPrefix[] = "stt.capability.transcript_prefix";
inline constexpr char kChatTemplate[] = "tokenizer.chat_template";
inline constexpr char kVariantKey[] = "stt.variant";

// Joins adjacent string literals, so the suffix has to be a literal itself:
// GRANITE_KEY("encoder.n_layers") becomes "stt.granite.encoder.n_layers". The macro is undefined
// after the last key to keep it out of the files that include this header.
#define GRANITE_KEY(suffix) "stt.granite." suffix
inline constexpr char kEncNLayers[] = GRANITE_KEY("encoder.n_layers");
inline constexpr char kEncHidden[] = GRANITE_KEY("encoder.hidden");
inline constexpr char kEncNHeads[] = GRANITE_KEY("encoder.n_heads");
inline constexpr char kEncHeadDim[] = GRANITE_KEY("encoder.head_dim");
inline constexpr char kEncInputDim[] = GRANITE_KEY("encoder.input_dim");
inline constexpr char kEncOutputDim[] = GRANITE_KEY("encoder.output_dim");
inline constexpr char kEncFeedforwardMult[] = GRANITE_KEY("encoder.feedforward_mult");
inline constexpr char kEncConvKernelSize[] = GRANITE_KEY("encoder.conv_kernel_size");
inline constexpr char kEncConvExpansion[] = GRANITE_KEY("encoder.conv_expansion");
inline constexpr char kEncMaxPosEmb[] = GRANITE_KEY("encoder.max_pos_emb");
inline constexpr char kEncContextSize[] = GRANITE_KEY("encoder.context_size");
// Not a member of EncoderShapeKeys, so code that is given only the shape keys does not see it.
inline constexpr char kEncCatHiddenLayers[] = GRANITE_KEY("encoder.cat_hidden_layers");
inline constexpr char kPrjNLayers[] = GRANITE_KEY("projector.n_layers");
inline constexpr char kPrjHidden[] = GRANITE_KEY("projector.hidden");
inline constexpr char kPrjIntermediate[] = GRANITE_KEY("projector.intermediate");
inline constexpr char kPrjNHeads[] = GRANITE_KEY("projector.n_heads");
inline constexpr char kPrjEncoderHiddenSize[] = GRANITE_KEY("projector.encoder_hidden_size");
inline constexpr char kPrjCrossAttnFrequency[] = GRANITE_KEY("projector.cross_attn_frequency");
inline constexpr char kPrjHiddenAct[] = GRANITE_KEY("projector.hidden_act");
inline constexpr char kPrjLayerNormEps[] = GRANITE_KEY("projector.layer_norm_eps");
inline constexpr char kPrjMaxPosEmb[] = GRANITE_KEY("projector.max_pos_emb");
inline constexpr char kPrjPositionEmbeddingType[] = GRANITE_KEY("projector.position_embedding_type");
inline constexpr char kDecNLayers[] = GRANITE_KEY("decoder.n_layers");
inline constexpr char kDecHiddenSize[] = GRANITE_KEY("decoder.hidden_size");
inline constexpr char kDecIntermediateSize[] = GRANITE_KEY("decoder.intermediate_size");
inline constexpr char kDecNHeads[] = GRANITE_KEY("decoder.n_heads");
// Enters the cache size in load()'s context budget: two values (key and value) per layer,
// key-value head and head dimension. With 40 layers, 4 such heads and a head dimension of 128, one
// position takes 2 * 40 * 4 * 128 = 40960 values.
inline constexpr char kDecNKvHeads[] = GRANITE_KEY("decoder.n_kv_heads");
inline constexpr char kDecHeadDim[] = GRANITE_KEY("decoder.head_dim");
inline constexpr char kDecHiddenAct[] = GRANITE_KEY("decoder.hidden_act");
inline constexpr char kDecRmsNormEps[] = GRANITE_KEY("decoder.rms_norm_eps");
inline constexpr char kDecRopeTheta[] = GRANITE_KEY("decoder.rope_theta");
inline constexpr char kDecMaxPositions[] = GRANITE_KEY("decoder.max_position_embeddings");
// When true, the token table doubles as the output head, and load() accepts a file that still
// carries kDecOutput although nothing binds it.
inline constexpr char kDecTieEmbeddings[] = GRANITE_KEY("decoder.tie_word_embeddings");
// Has to equal the number of tokens in the file's tokenizer, or load() refuses the file.
inline constexpr char kDecVocabSize[] = GRANITE_KEY("decoder.vocab_size");
inline constexpr char kDecEmbeddingMultiplier[] = GRANITE_KEY("decoder.embedding_multiplier");
inline constexpr char kDecLogitsScaling[] = GRANITE_KEY("decoder.logits_scaling");
inline constexpr char kDecAttentionMultiplier[] = GRANITE_KEY("decoder.attention_multiplier");
inline constexpr char kDecResidualMultiplier[] = GRANITE_KEY("decoder.residual_multiplier");
// A number stored in the metadata, separate from the id that resolve_special finds by looking up
// kAudioPiece in the vocabulary.
inline constexpr char kAudioTokenId[] = GRANITE_KEY("audio_token_id");
// Together with the window size, the hop length and the sample rate this sets how much audio one
// decoder position stands for, and so the model's longest audio and its context budget.
inline constexpr char kDownsampleRate[] = GRANITE_KEY("downsample_rate");
inline constexpr char kWindowSize[] = GRANITE_KEY("window_size");
#undef GRANITE_KEY

// The front-end keys are written out in full because they sit under "stt.frontend." and not under
// the prefix that GRANITE_KEY adds.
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
inline constexpr char kFeMelNorm[] = "stt.frontend.mel_norm";
inline constexpr char kFeCenter[] = "stt.frontend.center";

// ---- Tokenizer pieces ----------------------------------------------------------------------------

inline constexpr char kAudioPiece[] = "<|audio|>";
// This piece, kAudioPiece and kPadPiece are required: resolve_special looks each up in the
// vocabulary by its exact text, and a missing one fails the load.
inline constexpr char kEndOfTextPiece[] = "<|end_of_text|>";
inline constexpr char kPadPiece[] = "<|pad|>";
// The two role pieces may be missing from a tokenizer; their ids then stay negative and the prompt
// takes its plain form.
inline constexpr char kStartOfRolePiece[] = "<|start_of_role|>";
inline constexpr char kEndOfRolePiece[] = "<|end_of_role|>";

// ---- Weight tensors ----------------------------------------------------------------------------

inline constexpr char kEncInputLinearW[] = "enc.input_linear.weight";
inline constexpr char kEncInputLinearB[] = "enc.input_linear.bias";
inline constexpr char kEncCtcProjW[] = "enc.ctc_proj.weight";
inline constexpr char kEncCtcProjB[] = "enc.ctc_proj.bias";
inline constexpr char kEncCtcBypassW[] = "enc.ctc_bypass.weight";
inline constexpr char kEncCtcBypassB[] = "enc.ctc_bypass.bias";

// The keys an encoder and a decoder shape are read from; granite and granite_nar keep them under
// their own names, and a refusal names the one at fault.
struct EncoderShapeKeys {
  // All members have the same type and are filled by position, so the compiler cannot notice two
  // swapped keys. A swap would read one setting from another's key and name the wrong key in a
  // refusal.
  const char *n_layers, *hidden, *n_heads, *head_dim, *input_dim, *output_dim, *feedforward_mult, *conv_kernel_size,
      *conv_expansion, *max_pos_emb, *context_size;
};
// Covers only the sizes. The activation, norm epsilon, rope theta, tied-embedding flag and the
// four scaling factors have keys above but no member here.
struct DecoderShapeKeys {
  const char *n_layers, *hidden_size, *intermediate_size, *n_heads, *n_kv_heads, *head_dim, *max_position_embeddings,
      *vocab_size;
};
// The order has to follow the members of EncoderShapeKeys, which is also the order in which the
// first eleven encoder keys are declared above.
inline constexpr EncoderShapeKeys kEncoderShapeKeys = {
    kEncNLayers,         kEncHidden,         kEncNHeads,        kEncHeadDim,   kEncInputDim,   kEncOutputDim,
    kEncFeedforwardMult, kEncConvKernelSize, kEncConvExpansion, kEncMaxPosEmb, kEncContextSize};
// Here the order differs from the declarations above: the maximum positions come right after the
// head dimension, followed by the vocabulary size.
inline constexpr DecoderShapeKeys kDecoderShapeKeys = {kDecNLayers,      kDecHiddenSize, kDecIntermediateSize,
                                                       kDecNHeads,       kDecNKvHeads,   kDecHeadDim,
                                                       kDecMaxPositions, kDecVocabSize};

// The names of one encoder block's tensors; granite and granite_nar spell some differently.
struct EncoderBlockNames {
  // The members follow the block's parts: first feed-forward, attention, convolution, second
  // feed-forward and closing norm. In the suffixes w is a weight and b a bias.
  const char *norm_ff1_w, *norm_ff1_b, *ff1_up_w, *ff1_up_b, *ff1_down_w, *ff1_down_b;
  // Keys and values share one tensor, attn_kv_w, while the query has its own; neither has a bias
  // name, but the output projection does.
  const char *norm_attn_w, *norm_attn_b, *attn_q_w, *attn_kv_w, *attn_out_w, *attn_out_b, *attn_rel_pos;
  const char *norm_conv_w, *norm_conv_b, *conv_pw1_w, *conv_pw1_b, *conv_dw_w;
  // The four bn tensors are the input of fuse_batchnorm, which turns them into the bn_scale and
  // bn_shift that it stores in the block.
  const char *conv_bn_w, *conv_bn_b, *conv_bn_mean, *conv_bn_var, *conv_pw2_w, *conv_pw2_b;
  const char *norm_ff2_w, *norm_ff2_b, *ff2_up_w, *ff2_up_b, *ff2_down_w, *ff2_down_b;
  const char *norm_post_w, *norm_post_b;
};

// Filled by position, so the 32 strings have to keep the order of the members. A string left out
// would shift all later names by one and leave the last member null, which write_block_names would
// then pass to the stream. Each string holds a single "%d" for the block number.
inline constexpr EncoderBlockNames kEncoderBlock = {
    "enc.blocks.%d.norm_ff1.weight",     "enc.blocks.%d.norm_ff1.bias",
    "enc.blocks.%d.ff1.up.weight",       "enc.blocks.%d.ff1.up.bias",
    "enc.blocks.%d.ff1.down.weight",     "enc.blocks.%d.ff1.down.bias",
    "enc.blocks.%d.norm_attn.weight",    "enc.blocks.%d.norm_attn.bias",
    "enc.blocks.%d.attn.q.weight",       "enc.blocks.%d.attn.kv.weight",
    "enc.blocks.%d.attn.out.weight",     "enc.blocks.%d.attn.out.bias",
    "enc.blocks.%d.attn.rel_pos_emb.weight",
    "enc.blocks.%d.norm_conv.weight",    "enc.blocks.%d.norm_conv.bias",
    "enc.blocks.%d.conv.pointwise1.weight", "enc.blocks.%d.conv.pointwise1.bias",
    "enc.blocks.%d.conv.depthwise.weight",
    "enc.blocks.%d.conv.bn.weight",      "enc.blocks.%d.conv.bn.bias",
    "enc.blocks.%d.conv.bn.running_mean", "enc.blocks.%d.conv.bn.running_var",
    "enc.blocks.%d.conv.pointwise2.weight", "enc.blocks.%d.conv.pointwise2.bias",
    "enc.blocks.%d.norm_ff2.weight",     "enc.blocks.%d.norm_ff2.bias",
    "enc.blocks.%d.ff2.up.weight",       "enc.blocks.%d.ff2.up.bias",
    "enc.blocks.%d.ff2.down.weight",     "enc.blocks.%d.ff2.down.bias",
    "enc.blocks.%d.norm_post.weight",    "enc.blocks.%d.norm_post.bias",
};

inline constexpr char kPrjQuery[] = "proj.query";
inline constexpr char kPrjLinearW[] = "proj.linear.weight";
inline constexpr char kPrjLinearB[] = "proj.linear.bias";
inline constexpr char kPrjFinalNormW[] = "proj.qformer.final_norm.weight";
inline constexpr char kPrjFinalNormB[] = "proj.qformer.final_norm.bias";
// From here on the projector names are per-block patterns; the query, the linear layer and the
// final norm above exist once and carry no "%d".
inline constexpr char kPrjSelfQW[] = "proj.qformer.blocks.%d.self_attn.q.weight";
inline constexpr char kPrjSelfKW[] = "proj.qformer.blocks.%d.self_attn.k.weight";
inline constexpr char kPrjSelfVW[] = "proj.qformer.blocks.%d.self_attn.v.weight";
inline constexpr char kPrjSelfOutW[] = "proj.qformer.blocks.%d.self_attn.out.weight";
inline constexpr char kPrjSelfQB[] = "proj.qformer.blocks.%d.self_attn.q.bias";
inline constexpr char kPrjSelfKB[] = "proj.qformer.blocks.%d.self_attn.k.bias";
inline constexpr char kPrjSelfVB[] = "proj.qformer.blocks.%d.self_attn.v.bias";
inline constexpr char kPrjSelfOutB[] = "proj.qformer.blocks.%d.self_attn.out.bias";
inline constexpr char kPrjNormSelfW[] = "proj.qformer.blocks.%d.norm_self_attn.weight";
inline constexpr char kPrjNormSelfB[] = "proj.qformer.blocks.%d.norm_self_attn.bias";
// The out weight stands before k and v here, unlike in the self-attention group. That is harmless
// because these are separate constants and not positional entries.
inline constexpr char kPrjCrossQW[] = "proj.qformer.blocks.%d.cross_attn.q.weight";
inline constexpr char kPrjCrossOutW[] = "proj.qformer.blocks.%d.cross_attn.out.weight";
inline constexpr char kPrjCrossKW[] = "proj.qformer.blocks.%d.cross_attn.k.weight";
inline constexpr char kPrjCrossVW[] = "proj.qformer.blocks.%d.cross_attn.v.weight";
inline constexpr char kPrjCrossQB[] = "proj.qformer.blocks.%d.cross_attn.q.bias";
inline constexpr char kPrjCrossKB[] = "proj.qformer.blocks.%d.cross_attn.k.bias";
inline constexpr char kPrjCrossVB[] = "proj.qformer.blocks.%d.cross_attn.v.bias";
inline constexpr char kPrjCrossOutB[] = "proj.qformer.blocks.%d.cross_attn.out.bias";
inline constexpr char kPrjNormCrossW[] = "proj.qformer.blocks.%d.norm_cross_attn.weight";
inline constexpr char kPrjNormCrossB[] = "proj.qformer.blocks.%d.norm_cross_attn.bias";
inline constexpr char kPrjFfnUpW[] = "proj.qformer.blocks.%d.ffn.up.weight";
inline constexpr char kPrjFfnUpB[] = "proj.qformer.blocks.%d.ffn.up.bias";
inline constexpr char kPrjFfnDownW[] = "proj.qformer.blocks.%d.ffn.down.weight";
inline constexpr char kPrjFfnDownB[] = "proj.qformer.blocks.%d.ffn.down.bias";
inline constexpr char kPrjNormFfnW[] = "proj.qformer.blocks.%d.norm_ffn.weight";
inline constexpr char kPrjNormFfnB[] = "proj.qformer.blocks.%d.norm_ffn.bias";

// With tied embeddings this table also serves as the output head in place of kDecOutput.
inline constexpr char kDecTokenEmbd[] = "dec.token_embd.weight";
// The decoder has weight names only; there is no bias constant for its norms, attention or
// feed-forward layers.
inline constexpr char kDecNormAttn[] = "dec.blocks.%d.norm_attn.weight";
inline constexpr char kDecNormFfn[] = "dec.blocks.%d.norm_ffn.weight";
inline constexpr char kDecQ[] = "dec.blocks.%d.attn.q.weight";
inline constexpr char kDecK[] = "dec.blocks.%d.attn.k.weight";
inline constexpr char kDecV[] = "dec.blocks.%d.attn.v.weight";
inline constexpr char kDecO[] = "dec.blocks.%d.attn.o.weight";
// The gate and up weights are separate tensors in the file. After the upload pack_decoder passes
// each layer's pair to pack_gate_up, which yields the joint gate_up.
inline constexpr char kDecGate[] = "dec.blocks.%d.ffn.gate.weight";
inline constexpr char kDecUp[] = "dec.blocks.%d.ffn.up.weight";
inline constexpr char kDecDown[] = "dec.blocks.%d.ffn.down.weight";
inline constexpr char kDecOutputNorm[] = "dec.output_norm.weight";
inline constexpr char kDecOutput[] = "dec.output.weight";

// The filterbank and the window are optional tensors. If present, build_frontend asks for (n_fft /
// 2 + 1) * num_mels values for the first and win_length values for the second.
inline constexpr char kMelFilterbank[] = "frontend.mel_filterbank";
inline constexpr char kWindowTensor[] = "frontend.window";

// ---- Graph inputs and dumps ------------------------------------------------------------------------

inline constexpr char kEncMelIn[] = "enc.mel_in";
// Names of tensors inside the compute graphs, not of weights in the file, which is why they are
// absent from kTensorTable.
inline constexpr char kEncPosRows[] = "enc.pos_rows";
inline constexpr char kEncLastBlockMask[] = "enc.last_block_mask";
inline constexpr char kEncZeroPad[] = "enc.zero_pad";
inline constexpr char kEncOut[] = "enc.out";
inline constexpr char kEncInputLinearOut[] = "enc.input_linear.out";
inline constexpr char kEncBlockOut[] = "enc.block.%d.out";
// Easily confused with the graph input kEncMelIn: this one is spelled "enc.mel.in" with a dot, the
// input "enc.mel_in" with an underscore.
inline constexpr char kMelDump[] = "enc.mel.in";
inline constexpr char kPrjEncIn[] = "proj.enc_in";
inline constexpr char kPrjEncPad[] = "proj.enc_pad";
inline constexpr char kPrjOut[] = "proj.out";
inline constexpr char kPrjQformerOut[] = "proj.qformer.out";

// ---- The name table the numpy reference reads ---------------------------------------------------

struct NamedTensor {
  // The identifier of the C++ constant, which is the key the reference looks a name up by; the
  // other member is the tensor's name in the file.
  const char* id;
  const char* name;
};

// The # operator turns the argument into text, so kDecQ gives {"kDecQ",
// "dec.blocks.%d.attn.q.weight"}. Renaming a constant therefore also changes the id in the printed
// table, and the reader of the table has to follow.
#define VELTO_GRANITE_NAME(constant) NamedTensor{#constant, constant}
// Kept by hand: a new weight constant reaches the reference only once it is added here. The
// encoder block's tensors are left out because write_block_names prints them from their struct,
// and the two front-end tensors are not listed either.
inline constexpr NamedTensor kTensorTable[] = {
    VELTO_GRANITE_NAME(kEncInputLinearW), VELTO_GRANITE_NAME(kEncInputLinearB), VELTO_GRANITE_NAME(kEncCtcProjW),
    VELTO_GRANITE_NAME(kEncCtcProjB),     VELTO_GRANITE_NAME(kEncCtcBypassW),   VELTO_GRANITE_NAME(kEncCtcBypassB),
    VELTO_GRANITE_NAME(kPrjQuery),        VELTO_GRANITE_NAME(kPrjLinearW),      VELTO_GRANITE_NAME(kPrjLinearB),
    VELTO_GRANITE_NAME(kPrjFinalNormW),   VELTO_GRANITE_NAME(kPrjFinalNormB),   VELTO_GRANITE_NAME(kPrjSelfQW),
    VELTO_GRANITE_NAME(kPrjSelfKW),       VELTO_GRANITE_NAME(kPrjSelfVW),       VELTO_GRANITE_NAME(kPrjSelfOutW),
    VELTO_GRANITE_NAME(kPrjSelfQB),       VELTO_GRANITE_NAME(kPrjSelfKB),       VELTO_GRANITE_NAME(kPrjSelfVB),
    VELTO_GRANITE_NAME(kPrjSelfOutB),     VELTO_GRANITE_NAME(kPrjNormSelfW),    VELTO_GRANITE_NAME(kPrjNormSelfB),
    VELTO_GRANITE_NAME(kPrjCrossQW),      VELTO_GRANITE_NAME(kPrjCrossOutW),    VELTO_GRANITE_NAME(kPrjCrossKW),
    VELTO_GRANITE_NAME(kPrjCrossVW),      VELTO_GRANITE_NAME(kPrjCrossQB),      VELTO_GRANITE_NAME(kPrjCrossKB),
    VELTO_GRANITE_NAME(kPrjCrossVB),      VELTO_GRANITE_NAME(kPrjCrossOutB),    VELTO_GRANITE_NAME(kPrjNormCrossW),
    VELTO_GRANITE_NAME(kPrjNormCrossB),   VELTO_GRANITE_NAME(kPrjFfnUpW),       VELTO_GRANITE_NAME(kPrjFfnUpB),
    VELTO_GRANITE_NAME(kPrjFfnDownW),     VELTO_GRANITE_NAME(kPrjFfnDownB),     VELTO_GRANITE_NAME(kPrjNormFfnW),
    VELTO_GRANITE_NAME(kPrjNormFfnB),     VELTO_GRANITE_NAME(kDecTokenEmbd),    VELTO_GRANITE_NAME(kDecNormAttn),
    VELTO_GRANITE_NAME(kDecNormFfn),      VELTO_GRANITE_NAME(kDecQ),            VELTO_GRANITE_NAME(kDecK),
    VELTO_GRANITE_NAME(kDecV),            VELTO_GRANITE_NAME(kDecO),            VELTO_GRANITE_NAME(kDecGate),
    VELTO_GRANITE_NAME(kDecUp),           VELTO_GRANITE_NAME(kDecDown),         VELTO_GRANITE_NAME(kDecOutputNorm),
    VELTO_GRANITE_NAME(kDecOutput),
};
#undef VELTO_GRANITE_NAME

// The encoder block's names, keyed by field, for the reference (shared with granite_nar's table).
inline void write_block_names(std::ostream& out, const EncoderBlockNames& n) {
  // The ids repeat the member names as plain strings, since a member's name cannot be read back at
  // run time. A member added to EncoderBlockNames needs its own row here, or it never appears in
  // the output.
  const std::pair<const char*, const char*> rows[] = {
      {"norm_ff1_w", n.norm_ff1_w},   {"norm_ff1_b", n.norm_ff1_b},     {"ff1_up_w", n.ff1_up_w},
      {"ff1_up_b", n.ff1_up_b},       {"ff1_down_w", n.ff1_down_w},     {"ff1_down_b", n.ff1_down_b},
      {"norm_attn_w", n.norm_attn_w}, {"norm_attn_b", n.norm_attn_b},   {"attn_q_w", n.attn_q_w},
      {"attn_kv_w", n.attn_kv_w},     {"attn_out_w", n.attn_out_w},     {"attn_out_b", n.attn_out_b},
      {"attn_rel_pos", n.attn_rel_pos}, {"norm_conv_w", n.norm_conv_w}, {"norm_conv_b", n.norm_conv_b},
      {"conv_pw1_w", n.conv_pw1_w},   {"conv_pw1_b", n.conv_pw1_b},     {"conv_dw_w", n.conv_dw_w},
      {"conv_bn_w", n.conv_bn_w},     {"conv_bn_b", n.conv_bn_b},       {"conv_bn_mean", n.conv_bn_mean},
      {"conv_bn_var", n.conv_bn_var}, {"conv_pw2_w", n.conv_pw2_w},     {"conv_pw2_b", n.conv_pw2_b},
      {"norm_ff2_w", n.norm_ff2_w},   {"norm_ff2_b", n.norm_ff2_b},     {"ff2_up_w", n.ff2_up_w},
      {"ff2_up_b", n.ff2_up_b},       {"ff2_down_w", n.ff2_down_w},     {"ff2_down_b", n.ff2_down_b},
      {"norm_post_w", n.norm_post_w}, {"norm_post_b", n.norm_post_b},
  };
  // One row per line, id and name parted by a single space, for example "block.attn_q_w
  // enc.blocks.%d.attn.q.weight". The format works because neither ids nor names contain spaces.
  for (const auto& [id, name] : rows) out << "block." << id << ' ' << name << '\n';
}

// The "block." prefix keeps the second group's ids apart from those of the first, which are
// constant names such as kDecQ.
inline void write_name_table(std::ostream& out) {
  for (const NamedTensor& t : kTensorTable) out << t.id << ' ' << t.name << '\n';
  write_block_names(out, kEncoderBlock);
}

// Fills the block number into a pattern: indexed(kDecQ, 3) gives "dec.blocks.3.attn.q.weight". The
// name is used as a printf format, so pass only constants from this header with at most one "%d";
// one without it comes back unchanged.
inline std::string indexed(const char* name, int index) {
  // The longest pattern above has 45 characters and an int prints as at most 11, so 128 bytes
  // leave ample room. A longer result would be cut to 127 characters without an error and would
  // then match no tensor.
  char out[128];
  std::snprintf(out, sizeof out, name, index);
  return out;
}

}  // namespace transcribe::granite::names
