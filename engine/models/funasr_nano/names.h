/*
 * Holds the fixed strings as inline constexpr arrays, so every source file that includes it shares
 * one copy of each. Metadata keys and tensor names must match the model file byte for byte, and an
 * edit here changes which files load. The prompt texts are fragments meant to be joined, so their
 * line ends and brackets matter. The tensor names are also gathered into a table that pairs each
 * constant's identifier with its value, which write_name_table prints as text.
 */
#pragma once
// Every name a funasr_nano model file and its runs use, written once: the metadata keys the
// loader reads, the tensor names it binds ("%d" is a layer index), the chat pieces, the prompt
// texts and the dump names. The loader, the test-model writer and (through write_name_table) the
// numpy reference all take them from here.

#include <ostream>

#include "engine/blocks/sanm_names.h"

namespace transcribe::funasr_nano::names {

// Serves as the log label and as the name in the operations table. The key prefix below spells the
// same word again, because only literals can be joined at compile time; a change here does not
// reach the keys.
inline constexpr char kArchitecture[] = "funasr_nano";
// Used when the load context brings no variant; one that is given is kept unchanged.
inline constexpr char kDefaultVariant[] = "fun-asr-nano-2512";

// ---- Metadata keys ---------------------------------------------------------------------------

#define FUNASR_NANO_KEY(suffix) "stt.funasr_nano." suffix
// The macro puts its prefix in front by joining adjacent literals, so this key reads
// "stt.funasr_nano.encoder.n_blocks".
inline constexpr char kEncNBlocks[] = FUNASR_NANO_KEY("encoder.n_blocks");
inline constexpr char kEncTpBlocks[] = FUNASR_NANO_KEY("encoder.tp_blocks");
inline constexpr char kEncDModel[] = FUNASR_NANO_KEY("encoder.d_model");
// Also handed to the front end as its feature_dim, so the stacked features and the encoder input
// share one width: 80 mel bands stacked 7 deep need 560.
inline constexpr char kEncDInput[] = FUNASR_NANO_KEY("encoder.d_input");
inline constexpr char kEncNHeads[] = FUNASR_NANO_KEY("encoder.n_heads");
inline constexpr char kEncDFf[] = FUNASR_NANO_KEY("encoder.d_ff");
inline constexpr char kEncKernelSize[] = FUNASR_NANO_KEY("encoder.kernel_size");
inline constexpr char kEncSanmShift[] = FUNASR_NANO_KEY("encoder.sanm_shift");
inline constexpr char kEncAttentionType[] = FUNASR_NANO_KEY("encoder.attention_type");
inline constexpr char kEncNormalizeBefore[] = FUNASR_NANO_KEY("encoder.normalize_before");
inline constexpr char kAdaptorNBlocks[] = FUNASR_NANO_KEY("adaptor.n_blocks");
inline constexpr char kAdaptorEncoderDim[] = FUNASR_NANO_KEY("adaptor.encoder_dim");
inline constexpr char kAdaptorLlmDim[] = FUNASR_NANO_KEY("adaptor.llm_dim");
inline constexpr char kAdaptorPreFfnDim[] = FUNASR_NANO_KEY("adaptor.pre_ffn_dim");
inline constexpr char kAdaptorBlockFfnDim[] = FUNASR_NANO_KEY("adaptor.block_ffn_dim");
inline constexpr char kAdaptorNHeads[] = FUNASR_NANO_KEY("adaptor.n_heads");
inline constexpr char kAdaptorDHead[] = FUNASR_NANO_KEY("adaptor.d_head");
inline constexpr char kAdaptorLayerNormEps[] = FUNASR_NANO_KEY("adaptor.layer_norm_eps");
inline constexpr char kAdaptorActivation[] = FUNASR_NANO_KEY("adaptor.activation");
// Does not set the audio token count, despite its name; the next key does.
inline constexpr char kAdaptorDownsampleRate[] = FUNASR_NANO_KEY("adaptor.downsample_rate");
// Switches between eight encoder frames per audio token and one. For 100 frames that means
// ceil(100 / 8) = 13 tokens or 100, so it also decides how much audio fits in the decoder context.
inline constexpr char kAdaptorUseLowFrameRate[] = FUNASR_NANO_KEY("adaptor.use_low_frame_rate");
inline constexpr char kDecNLayers[] = FUNASR_NANO_KEY("decoder.n_layers");
inline constexpr char kDecHiddenSize[] = FUNASR_NANO_KEY("decoder.hidden_size");
inline constexpr char kDecIntermediateSize[] = FUNASR_NANO_KEY("decoder.intermediate_size");
inline constexpr char kDecNHeads[] = FUNASR_NANO_KEY("decoder.n_heads");
// Sizes the cache together with the head width and the layer count: 8 heads of 128 over 28 layers
// take 8 * 128 * 28 * 2 = 57344 values per position, the 2 being for keys and values.
inline constexpr char kDecNKvHeads[] = FUNASR_NANO_KEY("decoder.n_kv_heads");
inline constexpr char kDecHeadDim[] = FUNASR_NANO_KEY("decoder.head_dim");
// Compared at load with the tokenizer's token count and stop token.
inline constexpr char kDecVocabSize[] = FUNASR_NANO_KEY("decoder.vocab_size");
// Upper bound for a session's context limit and the base of the published audio budget.
inline constexpr char kDecMaxPositions[] = FUNASR_NANO_KEY("decoder.max_position_embeddings");
inline constexpr char kDecRmsNormEps[] = FUNASR_NANO_KEY("decoder.rms_norm_eps");
inline constexpr char kDecRopeTheta[] = FUNASR_NANO_KEY("decoder.rope_theta");
inline constexpr char kDecTieEmbeddings[] = FUNASR_NANO_KEY("decoder.tie_word_embeddings");
inline constexpr char kDecActivation[] = FUNASR_NANO_KEY("decoder.activation");
#undef FUNASR_NANO_KEY

// The front-end keys carry no model name, so they are written out in full instead of through the
// macro.
inline constexpr char kFrontendType[] = "stt.frontend.type";
inline constexpr char kFrontendNumMels[] = "stt.frontend.num_mels";
inline constexpr char kFrontendSampleRate[] = "stt.frontend.sample_rate";
inline constexpr char kFrontendNFft[] = "stt.frontend.n_fft";
inline constexpr char kFrontendWinLength[] = "stt.frontend.win_length";
// Counted in samples: 160 at 16000 Hz is a step of 10 ms.
inline constexpr char kFrontendHopLength[] = "stt.frontend.hop_length";
inline constexpr char kFrontendWindow[] = "stt.frontend.window";
inline constexpr char kFrontendNormalize[] = "stt.frontend.normalize";
inline constexpr char kFrontendFbankStyle[] = "stt.frontend.fbank_style";
inline constexpr char kFrontendDither[] = "stt.frontend.dither";
inline constexpr char kFrontendUpscaleSamples[] = "stt.frontend.upscale_samples";
inline constexpr char kFrontendSnipEdges[] = "stt.frontend.snip_edges";
inline constexpr char kFrontendLfrM[] = "stt.frontend.lfr_m";
// Frames stepped over for each stacked feature row. With a 10 ms hop, 6 makes one encoder frame
// cover 60 ms of new audio.
inline constexpr char kFrontendLfrN[] = "stt.frontend.lfr_n";
inline constexpr char kFrontendApplyCmvn[] = "stt.frontend.apply_cmvn";
// Read as an optional string, so a file without this key still loads.
inline constexpr char kChatTemplate[] = "tokenizer.chat_template";

// ---- Weight tensors ----------------------------------------------------------------------------

// The SAN-M encoder's layers and norms, under the names the Kaldi-feature families share.
using sanm_names::kAfterNormBias;
using sanm_names::kAfterNormWeight;
using sanm_names::kFirstLayer;
using sanm_names::kMainLayer;
using sanm_names::kTpLayer;
using sanm_names::kTpNormBias;
using sanm_names::kTpNormWeight;
using sanm_names::kAttnFsmnWeight;
using sanm_names::kAttnOutBias;
using sanm_names::kAttnOutWeight;
using sanm_names::kAttnQkvBias;
using sanm_names::kAttnQkvWeight;
using sanm_names::kFfnFc1Bias;
using sanm_names::kFfnFc1Weight;
using sanm_names::kFfnFc2Bias;
using sanm_names::kFfnFc2Weight;
using sanm_names::kNormAttnBias;
using sanm_names::kNormAttnWeight;
using sanm_names::kNormFfnBias;
using sanm_names::kNormFfnWeight;

// The adaptor: two linear layers, then Transformer blocks ("%d").
inline constexpr char kAdaptorLinear1Weight[] = "adaptor.linear1.weight";
// Names without "%d" stand for a single tensor in the file.
inline constexpr char kAdaptorLinear1Bias[] = "adaptor.linear1.bias";
inline constexpr char kAdaptorLinear2Weight[] = "adaptor.linear2.weight";
inline constexpr char kAdaptorLinear2Bias[] = "adaptor.linear2.bias";
// Names with "%d" are printf patterns that take exactly one int: block 0 gives
// "adaptor.blocks.0.norm_attn.weight".
inline constexpr char kAdaptorNormAttnWeight[] = "adaptor.blocks.%d.norm_attn.weight";
inline constexpr char kAdaptorNormAttnBias[] = "adaptor.blocks.%d.norm_attn.bias";
// Queries, keys and values are separate tensors here, each with a bias, while the encoder has one
// joint name for the three.
inline constexpr char kAdaptorQWeight[] = "adaptor.blocks.%d.attn.q.weight";
inline constexpr char kAdaptorQBias[] = "adaptor.blocks.%d.attn.q.bias";
inline constexpr char kAdaptorKWeight[] = "adaptor.blocks.%d.attn.k.weight";
inline constexpr char kAdaptorKBias[] = "adaptor.blocks.%d.attn.k.bias";
inline constexpr char kAdaptorVWeight[] = "adaptor.blocks.%d.attn.v.weight";
inline constexpr char kAdaptorVBias[] = "adaptor.blocks.%d.attn.v.bias";
inline constexpr char kAdaptorOutWeight[] = "adaptor.blocks.%d.attn.out.weight";
inline constexpr char kAdaptorOutBias[] = "adaptor.blocks.%d.attn.out.bias";
inline constexpr char kAdaptorNormFfnWeight[] = "adaptor.blocks.%d.norm_ffn.weight";
inline constexpr char kAdaptorNormFfnBias[] = "adaptor.blocks.%d.norm_ffn.bias";
inline constexpr char kAdaptorFc1Weight[] = "adaptor.blocks.%d.ffn.fc1.weight";
inline constexpr char kAdaptorFc1Bias[] = "adaptor.blocks.%d.ffn.fc1.bias";
inline constexpr char kAdaptorFc2Weight[] = "adaptor.blocks.%d.ffn.fc2.weight";
inline constexpr char kAdaptorFc2Bias[] = "adaptor.blocks.%d.ffn.fc2.bias";

// The decoder: the token embedding (also the head), the layers ("%d") and the output norm.
inline constexpr char kTokenEmbd[] = "dec.token_embd.weight";
// The decoder names have no bias entries, neither for the norms nor for the projections.
inline constexpr char kDecNormAttn[] = "dec.layers.%d.norm_attn.weight";
inline constexpr char kDecNormFfn[] = "dec.layers.%d.norm_ffn.weight";
inline constexpr char kDecQ[] = "dec.layers.%d.attn.q.weight";
inline constexpr char kDecK[] = "dec.layers.%d.attn.k.weight";
inline constexpr char kDecV[] = "dec.layers.%d.attn.v.weight";
inline constexpr char kDecO[] = "dec.layers.%d.attn.o.weight";
// Queries and keys each have a norm weight of their own in every layer, besides the projections
// above.
inline constexpr char kDecQNorm[] = "dec.layers.%d.attn.q_norm.weight";
inline constexpr char kDecKNorm[] = "dec.layers.%d.attn.k_norm.weight";
// Gate and up form the two branches of a gated feed-forward whose product goes through down. The
// load can pack these two together, so their shapes have to stay matched.
inline constexpr char kDecGate[] = "dec.layers.%d.ffn.gate.weight";
inline constexpr char kDecUp[] = "dec.layers.%d.ffn.up.weight";
inline constexpr char kDecDown[] = "dec.layers.%d.ffn.down.weight";
inline constexpr char kOutputNorm[] = "dec.output_norm.weight";

// ---- Chat pieces and prompt texts -----------------------------------------------------------

// In the order of the model's chat ids; the prompt uses the first two.
inline constexpr const char* kChatPieces[] = {"<|im_start|>", "<|im_end|>", "\xC4\x8A", "system", "user", "assistant"};
// Repeats the first entry of kChatPieces, as kImEnd repeats the second. The ids are looked up
// through the array, so the copies must stay equal.
inline constexpr char kImStart[] = "<|im_start|>";
inline constexpr char kImEnd[] = "<|im_end|>";

// Ends inside an open user turn, so text added after it belongs to the user until kClosingText
// ends the turn. The fixed texts count against the 48 positions of kPromptReserve in model.cpp;
// longer wording needs that number checked too.
inline constexpr char kSystemText[] =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
// Ends with an open bracket that kHotwordTrailer closes: the words a and b joined with the
// separator give "[a, b]" and a line end. The text is UTF-8 in hex escapes. Such an escape
// swallows every hex digit after it, so a plain digit or a letter from a to f must not follow one
// directly; split the literal there.
inline constexpr char kHotwordHeader[] =
    "\xE8\xAF\xB7\xE7\xBB\x93\xE5\x90\x88\xE4\xB8\x8A\xE4\xB8\x8B\xE6\x96\x87\xE4\xBF\xA1\xE6\x81\xAF\xEF\xBC\x8C"
    "\xE6\x9B\xB4\xE5\x8A\xA0\xE5\x87\x86\xE7\xA1\xAE\xE5\x9C\xB0\xE5\xAE\x8C\xE6\x88\x90\xE8\xAF\xAD\xE9\x9F\xB3"
    "\xE8\xBD\xAC\xE5\x86\x99\xE4\xBB\xBB\xE5\x8A\xA1\xE3\x80\x82\xE5\xA6\x82\xE6\x9E\x9C\xE6\xB2\xA1\xE6\x9C\x89"
    "\xE7\x9B\xB8\xE5\x85\xB3\xE4\xBF\xA1\xE6\x81\xAF\xEF\xBC\x8C\xE6\x88\x91\xE4\xBB\xAC\xE4\xBC\x9A\xE7\x95\x99"
    "\xE7\xA9\xBA\xE3\x80\x82\n\n\n**\xE4\xB8\x8A\xE4\xB8\x8B\xE6\x96\x87\xE4\xBF\xA1\xE6\x81\xAF\xEF\xBC\x9A**\n\n\n"
    "\xE7\x83\xAD\xE8\xAF\x8D\xE5\x88\x97\xE8\xA1\xA8\xEF\xBC\x9A[";
inline constexpr char kHotwordSeparator[] = ", ";
inline constexpr char kHotwordTrailer[] = "]\n";
// The same twelve bytes as kInstruction plus three more, so a change to the shared wording has to
// be made in both.
inline constexpr char kInstructionWithLanguage[] = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xE6\x88\x90";
inline constexpr char kInstruction[] = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99";
inline constexpr char kNoNormalisation[] =
    "\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x96\x87\xE6\x9C\xAC\xE8\xA7\x84\xE6\x95\xB4";
// A separate fragment, since none of the instruction strings above ends with it.
inline constexpr char kInstructionEnd[] = "\xEF\xBC\x9A";
// Ends the user turn and opens the assistant's without closing it, which leaves the decoder to
// continue from there.
inline constexpr char kClosingText[] = "<|im_end|>\n<|im_start|>assistant\n";

// ---- The name table the numpy reference reads ---------------------------------------------------

struct NamedTensor {
  // The constant's identifier as written in the source, without its namespace.
  const char* id;
  // The constant's own text; both pointers refer to static storage, so nothing is freed.
  const char* name;
};

// The # operator turns the argument into text, so id and value come from one word and cannot drift
// apart: kTokenEmbd becomes {"kTokenEmbd", "dec.token_embd.weight"}. Renaming a constant therefore
// changes the id that readers of the table look up.
#define VELTO_FUNASR_NANO_NAME(constant) NamedTensor{#constant, constant}
// Kept by hand: a new tensor constant reaches the written table only when it is added here. The
// shared SAN-M names are found through the using declarations above. Metadata keys and prompt
// texts are not listed.
inline constexpr NamedTensor kTensorTable[] = {
    VELTO_FUNASR_NANO_NAME(kFirstLayer),           VELTO_FUNASR_NANO_NAME(kMainLayer),
    VELTO_FUNASR_NANO_NAME(kTpLayer),              VELTO_FUNASR_NANO_NAME(kNormAttnWeight),
    VELTO_FUNASR_NANO_NAME(kNormAttnBias),         VELTO_FUNASR_NANO_NAME(kAttnQkvWeight),
    VELTO_FUNASR_NANO_NAME(kAttnQkvBias),          VELTO_FUNASR_NANO_NAME(kAttnOutWeight),
    VELTO_FUNASR_NANO_NAME(kAttnOutBias),          VELTO_FUNASR_NANO_NAME(kAttnFsmnWeight),
    VELTO_FUNASR_NANO_NAME(kNormFfnWeight),        VELTO_FUNASR_NANO_NAME(kNormFfnBias),
    VELTO_FUNASR_NANO_NAME(kFfnFc1Weight),         VELTO_FUNASR_NANO_NAME(kFfnFc1Bias),
    VELTO_FUNASR_NANO_NAME(kFfnFc2Weight),         VELTO_FUNASR_NANO_NAME(kFfnFc2Bias),
    VELTO_FUNASR_NANO_NAME(kAfterNormWeight),      VELTO_FUNASR_NANO_NAME(kAfterNormBias),
    VELTO_FUNASR_NANO_NAME(kTpNormWeight),         VELTO_FUNASR_NANO_NAME(kTpNormBias),
    VELTO_FUNASR_NANO_NAME(kAdaptorLinear1Weight), VELTO_FUNASR_NANO_NAME(kAdaptorLinear1Bias),
    VELTO_FUNASR_NANO_NAME(kAdaptorLinear2Weight), VELTO_FUNASR_NANO_NAME(kAdaptorLinear2Bias),
    VELTO_FUNASR_NANO_NAME(kAdaptorNormAttnWeight), VELTO_FUNASR_NANO_NAME(kAdaptorNormAttnBias),
    VELTO_FUNASR_NANO_NAME(kAdaptorQWeight),       VELTO_FUNASR_NANO_NAME(kAdaptorQBias),
    VELTO_FUNASR_NANO_NAME(kAdaptorKWeight),       VELTO_FUNASR_NANO_NAME(kAdaptorKBias),
    VELTO_FUNASR_NANO_NAME(kAdaptorVWeight),       VELTO_FUNASR_NANO_NAME(kAdaptorVBias),
    VELTO_FUNASR_NANO_NAME(kAdaptorOutWeight),     VELTO_FUNASR_NANO_NAME(kAdaptorOutBias),
    VELTO_FUNASR_NANO_NAME(kAdaptorNormFfnWeight), VELTO_FUNASR_NANO_NAME(kAdaptorNormFfnBias),
    VELTO_FUNASR_NANO_NAME(kAdaptorFc1Weight),     VELTO_FUNASR_NANO_NAME(kAdaptorFc1Bias),
    VELTO_FUNASR_NANO_NAME(kAdaptorFc2Weight),     VELTO_FUNASR_NANO_NAME(kAdaptorFc2Bias),
    VELTO_FUNASR_NANO_NAME(kTokenEmbd),            VELTO_FUNASR_NANO_NAME(kDecNormAttn),
    VELTO_FUNASR_NANO_NAME(kDecNormFfn),           VELTO_FUNASR_NANO_NAME(kDecQ),
    VELTO_FUNASR_NANO_NAME(kDecK),                 VELTO_FUNASR_NANO_NAME(kDecV),
    VELTO_FUNASR_NANO_NAME(kDecO),                 VELTO_FUNASR_NANO_NAME(kDecQNorm),
    VELTO_FUNASR_NANO_NAME(kDecKNorm),             VELTO_FUNASR_NANO_NAME(kDecGate),
    VELTO_FUNASR_NANO_NAME(kDecUp),                VELTO_FUNASR_NANO_NAME(kDecDown),
    VELTO_FUNASR_NANO_NAME(kOutputNorm),
};
#undef VELTO_FUNASR_NANO_NAME

// The table as "id name" lines, the file the numpy reference reads its names from.
inline void write_name_table(std::ostream& out) {
  // Patterns go out unformatted, as in "kDecQ dec.layers.%d.attn.q.weight", so the reader has to
  // fill in the layer index. The first space ends the id, since an identifier cannot contain one.
  // Stream errors are left for the caller to check.
  for (const NamedTensor& t : kTensorTable) out << t.id << ' ' << t.name << '\n';
}

}  // namespace transcribe::funasr_nano::names
