/*
 * Keeps the strings in three groups: metadata keys, tensors stored in the file, and tensors named
 * while a graph is built. A string containing %d is a pattern that has to go through indexed with
 * a layer number before it names a real tensor; the rest are used as they stand. The stored
 * tensors are also collected in a table, which write_name_table prints with moonshine's decoder
 * layer names added, so code outside C++ can look a name up by its constant's identifier.
 */
#pragma once
// Every name a moonshine_streaming model file and its run use, written once: the metadata keys
// the loader reads, the tensor names it binds and the names of the graph tensors. The decoder
// layers carry moonshine's names (moonshine/names.h). The loader, the test-model writer and
// (through write_name_table) the numpy reference all take them from here.

#include <ostream>

#include "engine/models/moonshine/names.h"

namespace transcribe::moonshine_streaming::names {

using moonshine::names::indexed;

// Stored in the file under general.architecture. It is spelled with an underscore, unlike the
// variant below with its hyphen, so the two can't stand in for each other.
inline constexpr char kArchitecture[] = "moonshine_streaming";
inline constexpr char kDefaultVariant[] = "moonshine-streaming";

// Metadata keys.
inline constexpr char kEncNLayers[] = "stt.moonshine_streaming.encoder.n_layers";
inline constexpr char kEncDModel[] = "stt.moonshine_streaming.encoder.d_model";
inline constexpr char kEncNHeads[] = "stt.moonshine_streaming.encoder.n_heads";
// The test-model writer leaves this key out, so its files reach the loader without a separate
// key/value head count.
inline constexpr char kEncNKvHeads[] = "stt.moonshine_streaming.encoder.n_kv_heads";
inline constexpr char kEncHeadDim[] = "stt.moonshine_streaming.encoder.head_dim";
inline constexpr char kEncFfnDim[] = "stt.moonshine_streaming.encoder.ffn_dim";
inline constexpr char kEncActivation[] = "stt.moonshine_streaming.encoder.activation";
inline constexpr char kEncFrameMs[] = "stt.moonshine_streaming.encoder.frame_ms";
// Frame length in samples. It describes the same frame as frame_ms, so the two have to agree: 80
// samples at 16 kHz are 5 ms.
inline constexpr char kEncFrameLen[] = "stt.moonshine_streaming.encoder.frame_len";
// One flat integer array holding a left and a right value for each encoder layer in turn: {3, 2,
// 2, 1} means 3 and 2 for layer 0, then 2 and 1 for layer 1.
inline constexpr char kEncSlidingWindows[] = "stt.moonshine_streaming.encoder.sliding_windows";
inline constexpr char kDecNLayers[] = "stt.moonshine_streaming.decoder.n_layers";
inline constexpr char kDecDModel[] = "stt.moonshine_streaming.decoder.d_model";
inline constexpr char kDecNHeads[] = "stt.moonshine_streaming.decoder.n_heads";
inline constexpr char kDecNKvHeads[] = "stt.moonshine_streaming.decoder.n_kv_heads";
inline constexpr char kDecHeadDim[] = "stt.moonshine_streaming.decoder.head_dim";
inline constexpr char kDecFfnDim[] = "stt.moonshine_streaming.decoder.ffn_dim";
inline constexpr char kDecActivation[] = "stt.moonshine_streaming.decoder.activation";
inline constexpr char kDecVocabSize[] = "stt.moonshine_streaming.decoder.vocab_size";
inline constexpr char kDecMaxPositions[] = "stt.moonshine_streaming.decoder.max_position_embeddings";
// Not written by the test-model writer, which stores an output head of its own next to the token
// embedding.
inline constexpr char kDecTieEmbeddings[] = "stt.moonshine_streaming.decoder.tie_word_embeddings";
inline constexpr char kBosTokenId[] = "stt.moonshine_streaming.bos_token_id";
inline constexpr char kEosTokenId[] = "stt.moonshine_streaming.eos_token_id";
inline constexpr char kPadTokenId[] = "stt.moonshine_streaming.pad_token_id";
inline constexpr char kDecoderStartTokenId[] = "stt.moonshine_streaming.decoder_start_token_id";
inline constexpr char kPartialRotaryFactor[] = "stt.moonshine_streaming.partial_rotary_factor";
inline constexpr char kRopeTheta[] = "stt.moonshine_streaming.rope_theta";
inline constexpr char kAttentionBias[] = "stt.moonshine_streaming.attention_bias";
inline constexpr char kPadHeadDim[] = "stt.moonshine_streaming.pad_head_dim_to_multiple_of";
inline constexpr char kCmvnEps[] = "stt.moonshine_streaming.cmvn_eps";
inline constexpr char kEncoderHiddenSize[] = "stt.moonshine_streaming.encoder_hidden_size";
// Goes together with kAdapterProj: the test-model writer stores that tensor exactly when it sets
// this flag to true. When it is false, encoder and decoder have the same width.
inline constexpr char kAdapterHasProj[] = "stt.moonshine_streaming.adapter_has_proj";
// From here on the keys carry no family prefix.
inline constexpr char kFrontendType[] = "stt.frontend.type";
inline constexpr char kFrontendSampleRate[] = "stt.frontend.sample_rate";
inline constexpr char kCapLangDetect[] = "stt.capability.lang_detect";
inline constexpr char kCapTranslate[] = "stt.capability.translate";
inline constexpr char kCapTimestamps[] = "stt.capability.timestamps";
inline constexpr char kCapStreaming[] = "stt.capability.streaming";

// Tensors.
inline constexpr char kCompLogK[] = "enc.embedder.comp.log_k";
inline constexpr char kEmbedLinear[] = "enc.embedder.linear.weight";
inline constexpr char kEmbedConv1[] = "enc.embedder.conv1.weight";
inline constexpr char kEmbedConv1Bias[] = "enc.embedder.conv1.bias";
inline constexpr char kEmbedConv2[] = "enc.embedder.conv2.weight";
inline constexpr char kEmbedConv2Bias[] = "enc.embedder.conv2.bias";
inline constexpr char kEncFinalNorm[] = "enc.final_norm.weight";
// Layer numbers start at 0, so the first layer's tensor is "enc.blocks.0.norm_attn.weight".
inline constexpr char kEncNormAttn[] = "enc.blocks.%d.norm_attn.weight";
inline constexpr char kEncAttnQ[] = "enc.blocks.%d.attn.q.weight";
inline constexpr char kEncAttnK[] = "enc.blocks.%d.attn.k.weight";
inline constexpr char kEncAttnV[] = "enc.blocks.%d.attn.v.weight";
inline constexpr char kEncAttnOut[] = "enc.blocks.%d.attn.out.weight";
inline constexpr char kEncNormFfn[] = "enc.blocks.%d.norm_ffn.weight";
inline constexpr char kEncFc1Weight[] = "enc.blocks.%d.ffn.fc1.weight";
inline constexpr char kEncFc1Bias[] = "enc.blocks.%d.ffn.fc1.bias";
inline constexpr char kEncFc2Weight[] = "enc.blocks.%d.ffn.fc2.weight";
inline constexpr char kEncFc2Bias[] = "enc.blocks.%d.ffn.fc2.bias";
inline constexpr char kAdapterPosEmb[] = "adapter.pos_emb.weight";
// May be absent from a file; see kAdapterHasProj.
inline constexpr char kAdapterProj[] = "adapter.proj.weight";
inline constexpr char kTokenEmbd[] = "dec.token_embd.weight";
inline constexpr char kDecFinalNorm[] = "dec.final_norm.weight";
inline constexpr char kLmHead[] = "dec.lm_head.weight";

// Graph tensors.
inline constexpr char kAudioIn[] = "enc.audio.in";
inline constexpr char kCmvnOut[] = "enc.embedder.cmvn.out";
inline constexpr char kCompOut[] = "enc.embedder.comp.out";
inline constexpr char kLinearOut[] = "enc.embedder.linear.out";
inline constexpr char kConv1Out[] = "enc.embedder.conv1.out";
inline constexpr char kConv2Out[] = "enc.embedder.conv2.out";
// Graph names follow the same pattern rule: index 1 gives "enc.swa_mask.1". This group is not part
// of kTensorTable, so write_name_table does not print it.
inline constexpr char kSwaMask[] = "enc.swa_mask.%d";
inline constexpr char kEncBlockOut[] = "enc.block.%d.out";
inline constexpr char kEncFinal[] = "enc.final";
inline constexpr char kAdapterIn[] = "adapter.encoder_in";
inline constexpr char kAdapterPosIds[] = "adapter.pos_ids";
inline constexpr char kAdapterPosRows[] = "adapter.pos_emb";
inline constexpr char kAdapterOut[] = "adapter.out";
inline constexpr char kEncoderInAdapted[] = "dec.encoder_in_adapted";
inline constexpr char kProjIn[] = "dec.encoder_in_adapted.proj";
inline constexpr char kProjK[] = "xkv.proj.k.%d";
inline constexpr char kProjV[] = "xkv.proj.v.%d";

// Pairs a constant's C++ identifier with the string it holds. Both pointers refer to static
// storage, so entries can be copied freely and nothing has to be released.
struct NamedTensor {
  const char* id;
  const char* name;
};

// #n turns the argument's spelling into text while plain n is the constant itself, so kLmHead
// gives {"kLmHead", "dec.lm_head.weight"}. Identifier and string can't drift apart, and renaming a
// constant also changes the id that readers of the table look up.
#define VELTO_MSST_NAME(n) NamedTensor{#n, n}
// A new stored tensor needs an entry here as well as its constant; without one the build still
// succeeds, but the printed table lacks the name. Patterns are listed with their %d in place, one
// entry for all layers.
inline constexpr NamedTensor kTensorTable[] = {
    VELTO_MSST_NAME(kCompLogK),      VELTO_MSST_NAME(kEmbedLinear),    VELTO_MSST_NAME(kEmbedConv1),
    VELTO_MSST_NAME(kEmbedConv1Bias), VELTO_MSST_NAME(kEmbedConv2),    VELTO_MSST_NAME(kEmbedConv2Bias),
    VELTO_MSST_NAME(kEncFinalNorm),  VELTO_MSST_NAME(kEncNormAttn),    VELTO_MSST_NAME(kEncAttnQ),
    VELTO_MSST_NAME(kEncAttnK),      VELTO_MSST_NAME(kEncAttnV),       VELTO_MSST_NAME(kEncAttnOut),
    VELTO_MSST_NAME(kEncNormFfn),    VELTO_MSST_NAME(kEncFc1Weight),   VELTO_MSST_NAME(kEncFc1Bias),
    VELTO_MSST_NAME(kEncFc2Weight),  VELTO_MSST_NAME(kEncFc2Bias),     VELTO_MSST_NAME(kAdapterPosEmb),
    VELTO_MSST_NAME(kAdapterProj),   VELTO_MSST_NAME(kTokenEmbd),      VELTO_MSST_NAME(kDecFinalNorm),
    VELTO_MSST_NAME(kLmHead),
};
#undef VELTO_MSST_NAME

// The table as "id name" lines, with the decoder layers' names from moonshine's table.
inline void write_name_table(std::ostream& out) {
  // Neither identifiers nor these names contain a space, so a reader can split each line at the
  // single blank.
  for (const NamedTensor& t : kTensorTable) out << t.id << ' ' << t.name << '\n';
  // The namespace has to be spelled out, since a bare kTensorTable would find this file's own
  // table and print from it twice.
  for (const auto& t : moonshine::names::kTensorTable) {
    // Characters 0 and 4 are enough to pick the layer names: "dec.blocks" has 'd' and 'b',
    // "enc.blocks" fails on the first, and "dec.token_embd.weight" fails on the second with 't'.
    // That keeps names outside the layers from being listed again beside the ones printed above.
    // The test reads index 4, so a name starting with 'd' must have at least four characters.
    if (t.name[0] == 'd' && t.name[4] == 'b') out << t.id << ' ' << t.name << '\n';  // "dec.blocks.%d..."
  }
}

}  // namespace transcribe::moonshine_streaming::names
