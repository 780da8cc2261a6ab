/*
 * Holds the strings that tie a model file, its graph and the numpy reference together, as
 * compile-time constants. They fall into three groups: metadata keys, weight tensors and graph
 * tensors. Only the weight tensors are gathered into a table, which write_name_table() prints with
 * the layer placeholders still in place. C++ callers use the constants directly and pass the
 * per-layer ones through indexed() first.
 */
#pragma once
// Every name a moonshine model file and its run use, written once: the metadata keys the loader
// reads, the tensor names it binds and the names of the graph tensors. The loader, the
// test-model writer and (through write_name_table) the numpy reference all take them from here.
//
// A "%d" in a tensor name stands for a layer index; fill it with indexed().

#include <cstdio>
#include <ostream>
#include <string>

namespace transcribe::moonshine::names {

inline constexpr char kArchitecture[] = "moonshine";
// Same text as the architecture but a separate constant, so either can change without the other.
inline constexpr char kDefaultVariant[] = "moonshine";

// Metadata keys.
inline constexpr char kEncNLayers[] = "stt.moonshine.encoder.n_layers";
inline constexpr char kEncDModel[] = "stt.moonshine.encoder.d_model";
inline constexpr char kEncNHeads[] = "stt.moonshine.encoder.n_heads";
// The test-model writer sets the head count but not this key, so its files come without it; the
// decoder's counterpart is treated the same way.
inline constexpr char kEncNKvHeads[] = "stt.moonshine.encoder.n_kv_heads";
inline constexpr char kEncFfnDim[] = "stt.moonshine.encoder.ffn_dim";
inline constexpr char kEncActivation[] = "stt.moonshine.encoder.activation";
inline constexpr char kDecNLayers[] = "stt.moonshine.decoder.n_layers";
inline constexpr char kDecDModel[] = "stt.moonshine.decoder.d_model";
inline constexpr char kDecNHeads[] = "stt.moonshine.decoder.n_heads";
inline constexpr char kDecNKvHeads[] = "stt.moonshine.decoder.n_kv_heads";
// For the decoder this is the width after gating: the test-model writer gives fc1 twice as many
// outputs, so a value of 16 goes with an fc1 of 32.
inline constexpr char kDecFfnDim[] = "stt.moonshine.decoder.ffn_dim";
inline constexpr char kDecActivation[] = "stt.moonshine.decoder.activation";
inline constexpr char kDecVocabSize[] = "stt.moonshine.decoder.vocab_size";
inline constexpr char kDecMaxPositions[] = "stt.moonshine.decoder.max_position_embeddings";
// The tensor names below include no separate output head; the test models set this to true and let
// the token embedding serve as the head.
inline constexpr char kDecTieEmbeddings[] = "stt.moonshine.decoder.tie_word_embeddings";
inline constexpr char kBosTokenId[] = "stt.moonshine.bos_token_id";
inline constexpr char kEosTokenId[] = "stt.moonshine.eos_token_id";
inline constexpr char kPadTokenId[] = "stt.moonshine.pad_token_id";
// A key of its own beside the bos id, although the test models store 1 in both.
inline constexpr char kDecoderStartTokenId[] = "stt.moonshine.decoder_start_token_id";
inline constexpr char kPartialRotaryFactor[] = "stt.moonshine.partial_rotary_factor";
inline constexpr char kRopeTheta[] = "stt.moonshine.rope_theta";
inline constexpr char kAttentionBias[] = "stt.moonshine.attention_bias";
// Optional in the test models, which write it only for a value above zero.
inline constexpr char kPadHeadDim[] = "stt.moonshine.pad_head_dim_to_multiple_of";
// This key and the next two hold integer arrays with one entry per stem convolution. Test models
// store {d_model, stem_middle, d_model} here, by default {16, 24, 16}.
inline constexpr char kStemChannels[] = "stt.moonshine.conv_stem.channels";
inline constexpr char kStemKernelSizes[] = "stt.moonshine.conv_stem.kernel_sizes";
inline constexpr char kStemStrides[] = "stt.moonshine.conv_stem.strides";
inline constexpr char kStemGroups[] = "stt.moonshine.conv_stem.groupnorm_num_groups";
inline constexpr char kStemGroupNormEps[] = "stt.moonshine.conv_stem.groupnorm_eps";
inline constexpr char kFrontendType[] = "stt.frontend.type";
inline constexpr char kFrontendSampleRate[] = "stt.frontend.sample_rate";
// The test-model writer sets none of the three capability keys.
inline constexpr char kCapLangDetect[] = "stt.capability.lang_detect";
inline constexpr char kCapTranslate[] = "stt.capability.translate";
inline constexpr char kCapTimestamps[] = "stt.capability.timestamps";

// Tensors.
inline constexpr char kConv0Weight[] = "enc.conv.0.weight";
inline constexpr char kConv1Weight[] = "enc.conv.1.weight";
// Biases start at the second convolution; the first has a weight only.
inline constexpr char kConv1Bias[] = "enc.conv.1.bias";
inline constexpr char kConv2Weight[] = "enc.conv.2.weight";
inline constexpr char kConv2Bias[] = "enc.conv.2.bias";
inline constexpr char kStemNormWeight[] = "enc.conv.norm.weight";
// The stem norm is the one norm here with a bias; the encoder, decoder and final norms have just a
// weight.
inline constexpr char kStemNormBias[] = "enc.conv.norm.bias";
inline constexpr char kEncFinalNorm[] = "enc.final_norm.weight";
// From here on, names with "%d" are printf templates for one tensor per layer and match no tensor
// until the index is filled in.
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
// Stored as {d_model, vocabulary size}, so each token's vector is contiguous.
inline constexpr char kTokenEmbd[] = "dec.token_embd.weight";
inline constexpr char kDecFinalNorm[] = "dec.final_norm.weight";
inline constexpr char kDecNormSelf[] = "dec.blocks.%d.norm_self.weight";
inline constexpr char kDecSelfQ[] = "dec.blocks.%d.self_attn.q.weight";
inline constexpr char kDecSelfK[] = "dec.blocks.%d.self_attn.k.weight";
inline constexpr char kDecSelfV[] = "dec.blocks.%d.self_attn.v.weight";
inline constexpr char kDecSelfOut[] = "dec.blocks.%d.self_attn.out.weight";
inline constexpr char kDecNormCross[] = "dec.blocks.%d.norm_cross.weight";
inline constexpr char kDecCrossQ[] = "dec.blocks.%d.cross_attn.q.weight";
inline constexpr char kDecCrossK[] = "dec.blocks.%d.cross_attn.k.weight";
inline constexpr char kDecCrossV[] = "dec.blocks.%d.cross_attn.v.weight";
inline constexpr char kDecCrossOut[] = "dec.blocks.%d.cross_attn.out.weight";
inline constexpr char kDecNormFfn[] = "dec.blocks.%d.norm_ffn.weight";
// In the test models its output is twice the input width of the decoder's fc2, unlike the
// encoder's pair, where the two widths are equal.
inline constexpr char kDecFc1Weight[] = "dec.blocks.%d.ffn.fc1.weight";
inline constexpr char kDecFc1Bias[] = "dec.blocks.%d.ffn.fc1.bias";
inline constexpr char kDecFc2Weight[] = "dec.blocks.%d.ffn.fc2.weight";
inline constexpr char kDecFc2Bias[] = "dec.blocks.%d.ffn.fc2.bias";

// Graph tensors.
inline constexpr char kAudioIn[] = "enc.audio.in";
// Graph names stay out of kTensorTable, so they do not reach the name table file.
inline constexpr char kEncPosIds[] = "enc.pos_ids";
inline constexpr char kEncConv1Out[] = "enc.conv1.out";
inline constexpr char kEncGroupNormOut[] = "enc.groupnorm.out";
inline constexpr char kEncConv2Out[] = "enc.conv2.out";
inline constexpr char kEncConv3Out[] = "enc.conv3.out";
// Also a per-layer template, as is the decoder's block output; the other graph names are used as
// they stand.
inline constexpr char kEncBlockOut[] = "enc.block.%d.out";
inline constexpr char kEncFinal[] = "enc.final";
inline constexpr char kEncoderOut[] = "dec.encoder_out";
inline constexpr char kDecTokenIds[] = "dec.token_ids";
inline constexpr char kDecPosIds[] = "dec.pos_ids";
inline constexpr char kDecCausalMask[] = "dec.causal_mask";
inline constexpr char kDecTokenEmb[] = "dec.token_emb";
inline constexpr char kDecEmbedSum[] = "dec.embed_sum";
inline constexpr char kDecBlockOut[] = "dec.block.%d.out";
inline constexpr char kDecBeforeHead[] = "dec.out_before_head";
inline constexpr char kDecLogitsRaw[] = "dec.logits_raw";
inline constexpr char kDecLogits[] = "dec.logits";
inline constexpr char kDecArgmax[] = "dec.argmax";
// The four cache names carry no layer index.
inline constexpr char kKvSelfK[] = "kv_self_k";
inline constexpr char kKvSelfV[] = "kv_self_v";
inline constexpr char kKvCrossK[] = "kv_cross_k";
inline constexpr char kKvCrossV[] = "kv_cross_v";

// Pairs a constant's C++ identifier with its string. Both pointers refer to static storage, so
// nothing is owned or freed.
struct NamedTensor {
  const char* id;
  const char* name;
};

// #n turns the identifier itself into text, while the plain n gives the string it holds:
// kConv0Weight becomes {"kConv0Weight", "enc.conv.0.weight"}. The id therefore follows a renamed
// constant, and a reader that looks names up by id must follow too.
#define VELTO_MOONSHINE_NAME(n) NamedTensor{#n, n}
// Lists every constant of the tensor group by hand. A new tensor constant needs an entry here as
// well, or write_name_table() leaves it out.
inline constexpr NamedTensor kTensorTable[] = {
    VELTO_MOONSHINE_NAME(kConv0Weight),   VELTO_MOONSHINE_NAME(kConv1Weight),  VELTO_MOONSHINE_NAME(kConv1Bias),
    VELTO_MOONSHINE_NAME(kConv2Weight),   VELTO_MOONSHINE_NAME(kConv2Bias),    VELTO_MOONSHINE_NAME(kStemNormWeight),
    VELTO_MOONSHINE_NAME(kStemNormBias),  VELTO_MOONSHINE_NAME(kEncFinalNorm), VELTO_MOONSHINE_NAME(kEncNormAttn),
    VELTO_MOONSHINE_NAME(kEncAttnQ),      VELTO_MOONSHINE_NAME(kEncAttnK),     VELTO_MOONSHINE_NAME(kEncAttnV),
    VELTO_MOONSHINE_NAME(kEncAttnOut),    VELTO_MOONSHINE_NAME(kEncNormFfn),   VELTO_MOONSHINE_NAME(kEncFc1Weight),
    VELTO_MOONSHINE_NAME(kEncFc1Bias),    VELTO_MOONSHINE_NAME(kEncFc2Weight), VELTO_MOONSHINE_NAME(kEncFc2Bias),
    VELTO_MOONSHINE_NAME(kTokenEmbd),     VELTO_MOONSHINE_NAME(kDecFinalNorm), VELTO_MOONSHINE_NAME(kDecNormSelf),
    VELTO_MOONSHINE_NAME(kDecSelfQ),      VELTO_MOONSHINE_NAME(kDecSelfK),     VELTO_MOONSHINE_NAME(kDecSelfV),
    VELTO_MOONSHINE_NAME(kDecSelfOut),    VELTO_MOONSHINE_NAME(kDecNormCross), VELTO_MOONSHINE_NAME(kDecCrossQ),
    VELTO_MOONSHINE_NAME(kDecCrossK),     VELTO_MOONSHINE_NAME(kDecCrossV),    VELTO_MOONSHINE_NAME(kDecCrossOut),
    VELTO_MOONSHINE_NAME(kDecNormFfn),    VELTO_MOONSHINE_NAME(kDecFc1Weight), VELTO_MOONSHINE_NAME(kDecFc1Bias),
    VELTO_MOONSHINE_NAME(kDecFc2Weight),  VELTO_MOONSHINE_NAME(kDecFc2Bias),
};
#undef VELTO_MOONSHINE_NAME

// A name with its "%d" filled ("dec.blocks.%d.ffn.fc1.weight", 1 → "dec.blocks.1.ffn.fc1.weight").
inline std::string indexed(const char* name, int index) {
  // `name` acts as the format string, so it may hold at most one "%d" and no other conversion; a
  // name without one comes back unchanged. Results are cut at 127 characters, far above the
  // longest template here, which has 35.
  char out[128];
  std::snprintf(out, sizeof out, name, index);
  return out;
}

// The table as "id name" lines, the file the numpy reference reads its names from.
inline void write_name_table(std::ostream& out) {
  // One space can separate the fields because neither ids nor names contain any. Per-layer names
  // are written with "%d" unfilled, for example "kEncAttnQ enc.blocks.%d.attn.q.weight", so the
  // table does not depend on the number of layers and its reader fills in the index.
  for (const NamedTensor& t : kTensorTable) out << t.id << ' ' << t.name << '\n';
}

}  // namespace transcribe::moonshine::names
