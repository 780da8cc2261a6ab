#pragma once
// Every name a canary_qwen model file, its prompt and its dumps use, written once: the metadata
// keys the loader reads, the tensor names it binds ("%d" is a layer index; fill it with
// indexed()), the chat pieces and texts of the prompt, and the dumped tensors. The encoder's
// tensors are the FastConformer's, named as parakeet names them. The loader, the test-model
// writer and (through write_name_table) the numpy reference all take them from here.

#include <ostream>

#include "engine/models/parakeet/names.h"

namespace transcribe::canary_qwen::names {

using parakeet::names::indexed;

inline constexpr char kArchitecture[] = "canary_qwen";
inline constexpr char kDefaultVariant[] = "canary-qwen-2.5b";

// ---- Metadata keys, in the order the loader reads them ---------------------------------------

#define CANARY_QWEN_KEY(suffix) "stt.canary_qwen." suffix
inline constexpr char kEncNLayers[] = CANARY_QWEN_KEY("encoder.n_layers");
inline constexpr char kEncDModel[] = CANARY_QWEN_KEY("encoder.d_model");
inline constexpr char kEncNHeads[] = CANARY_QWEN_KEY("encoder.n_heads");
inline constexpr char kEncDFf[] = CANARY_QWEN_KEY("encoder.d_ff");
inline constexpr char kEncConvKernel[] = CANARY_QWEN_KEY("encoder.conv_kernel");
inline constexpr char kEncSubsamplingFactor[] = CANARY_QWEN_KEY("encoder.subsampling_factor");
inline constexpr char kEncSubsamplingChannels[] = CANARY_QWEN_KEY("encoder.subsampling_channels");
inline constexpr char kEncPosEmbMaxLen[] = CANARY_QWEN_KEY("encoder.pos_emb_max_len");
inline constexpr char kPerceptionOutputDim[] = CANARY_QWEN_KEY("perception.output_dim");
inline constexpr char kAudioLocatorId[] = CANARY_QWEN_KEY("perception.audio_locator_id");
inline constexpr char kDecNLayers[] = CANARY_QWEN_KEY("decoder.n_layers");
inline constexpr char kDecHiddenSize[] = CANARY_QWEN_KEY("decoder.hidden_size");
inline constexpr char kDecIntermediateSize[] = CANARY_QWEN_KEY("decoder.intermediate_size");
inline constexpr char kDecNHeads[] = CANARY_QWEN_KEY("decoder.n_heads");
inline constexpr char kDecNKvHeads[] = CANARY_QWEN_KEY("decoder.n_kv_heads");
inline constexpr char kDecHeadDim[] = CANARY_QWEN_KEY("decoder.head_dim");
inline constexpr char kDecMaxPositions[] = CANARY_QWEN_KEY("decoder.max_position_embeddings");
inline constexpr char kDecVocabSize[] = CANARY_QWEN_KEY("decoder.vocab_size");
inline constexpr char kDecRmsNormEps[] = CANARY_QWEN_KEY("decoder.rms_norm_eps");
inline constexpr char kDecRopeTheta[] = CANARY_QWEN_KEY("decoder.rope_theta");
inline constexpr char kDecTieEmbeddings[] = CANARY_QWEN_KEY("decoder.tie_word_embeddings");
#undef CANARY_QWEN_KEY
inline constexpr char kFeSampleRate[] = "stt.frontend.sample_rate";
inline constexpr char kFeNumMels[] = "stt.frontend.num_mels";
inline constexpr char kFeNFft[] = "stt.frontend.n_fft";
inline constexpr char kFeWinLength[] = "stt.frontend.win_length";
inline constexpr char kFeHopLength[] = "stt.frontend.hop_length";
inline constexpr char kFePreEmphasis[] = "stt.frontend.pre_emphasis";
inline constexpr char kFeFMin[] = "stt.frontend.f_min";
inline constexpr char kFeFMax[] = "stt.frontend.f_max";
inline constexpr char kFePadMode[] = "stt.frontend.pad_mode";
inline constexpr char kFeNormalize[] = "stt.frontend.normalize";

// Optional front-end tables that replace the computed filter bank and window.
inline constexpr char kMelFilterbank[] = "frontend.mel_filterbank";
inline constexpr char kWindowTensor[] = "frontend.window";

// ---- Weight tensors (the encoder's are parakeet's) ---------------------------------------------

inline constexpr char kProjWeight[] = "enc.proj.weight";
inline constexpr char kProjBias[] = "enc.proj.bias";
inline constexpr char kTokenEmbd[] = "dec.token_embd.weight";
inline constexpr char kOutputNorm[] = "dec.output_norm.weight";
inline constexpr char kDecNormAttn[] = "dec.blocks.%d.norm_attn.weight";
inline constexpr char kDecNormFfn[] = "dec.blocks.%d.norm_ffn.weight";
inline constexpr char kDecQ[] = "dec.blocks.%d.attn.q.weight";
inline constexpr char kDecK[] = "dec.blocks.%d.attn.k.weight";
inline constexpr char kDecV[] = "dec.blocks.%d.attn.v.weight";
inline constexpr char kDecO[] = "dec.blocks.%d.attn.o.weight";
inline constexpr char kDecQNorm[] = "dec.blocks.%d.attn.q_norm.weight";
inline constexpr char kDecKNorm[] = "dec.blocks.%d.attn.k_norm.weight";
inline constexpr char kDecGate[] = "dec.blocks.%d.ffn.gate.weight";
inline constexpr char kDecUp[] = "dec.blocks.%d.ffn.up.weight";
inline constexpr char kDecDown[] = "dec.blocks.%d.ffn.down.weight";

// ---- The prompt ---------------------------------------------------------------------------------

// The chat pieces looked up at load, in the order of ChatPieceIds.
inline constexpr const char* kChatPieces[] = {"<|im_start|>", "<|im_end|>", "user", "assistant"};
// After "<|im_start|>"; the audio follows the trailing space.
inline constexpr char kPromptUserText[] = "user\nTranscribe the following: ";
// Between "<|im_end|>" and "<|im_start|>", and after that.
inline constexpr char kPromptTurnBreak[] = "\n";
inline constexpr char kPromptAssistantText[] = "assistant\n";

// ---- Dumped tensors (TRANSCRIBE_DUMP_DIR) -------------------------------------------------------

inline constexpr char kDumpMelIn[] = "enc.mel.in";
inline constexpr char kDumpPosEmb[] = "enc.pos_emb";
inline constexpr char kDumpPreEncode[] = "enc.pre_encode.out";
inline constexpr char kDumpBlockOut[] = "enc.block.%d.out";
inline constexpr char kDumpEncoderFinal[] = "enc.final";
inline constexpr char kDumpProjected[] = "perception.proj.out";
inline constexpr char kDumpAudioInjected[] = "dec.audio_injected";
inline constexpr char kDumpDecBlockOut[] = "dec.block.%d.out";
inline constexpr char kDumpBeforeHead[] = "dec.out_before_head";
inline constexpr char kDumpLogitsGen0[] = "dec.logits_raw.gen0";
inline constexpr char kDumpLogitsGen8[] = "dec.logits_raw.gen8";

// ---- The table the numpy reference reads ---------------------------------------------------------

#define VELTO_CANARY_QWEN_NAME(constant) parakeet::names::NamedTensor{#constant, constant}
inline constexpr parakeet::names::NamedTensor kTensorTable[] = {
    VELTO_CANARY_QWEN_NAME(kProjWeight),  VELTO_CANARY_QWEN_NAME(kProjBias),  VELTO_CANARY_QWEN_NAME(kTokenEmbd),
    VELTO_CANARY_QWEN_NAME(kOutputNorm),  VELTO_CANARY_QWEN_NAME(kDecNormAttn), VELTO_CANARY_QWEN_NAME(kDecNormFfn),
    VELTO_CANARY_QWEN_NAME(kDecQ),        VELTO_CANARY_QWEN_NAME(kDecK),      VELTO_CANARY_QWEN_NAME(kDecV),
    VELTO_CANARY_QWEN_NAME(kDecO),        VELTO_CANARY_QWEN_NAME(kDecQNorm),  VELTO_CANARY_QWEN_NAME(kDecKNorm),
    VELTO_CANARY_QWEN_NAME(kDecGate),     VELTO_CANARY_QWEN_NAME(kDecUp),     VELTO_CANARY_QWEN_NAME(kDecDown),
};
#undef VELTO_CANARY_QWEN_NAME

// The encoder's table (parakeet's) and the family's own as "id name" lines.
inline void write_name_table(std::ostream& out) {
  parakeet::names::write_name_table(out);
  for (const auto& t : kTensorTable) out << t.id << ' ' << t.name << '\n';
}

}  // namespace transcribe::canary_qwen::names
