/*
 * Fills an EncDecNetwork from canary's hyperparameters and the tensors of a ggml context, ready
 * for the graph builders. bind_weights first copies the sizes, with encoder_view translating the
 * encoder's share into parakeet's form, and then binds from the encoder through the projection and
 * embedding to the decoder layers and head. One WeightBinder runs through all of it and carries
 * the failure state that the loops and returns test. The network holds bare tensor pointers, so
 * the context must outlive it.
 */
#include "engine/models/canary/weights.h"

#include "engine/core/log.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/canary/names.h"

namespace transcribe::canary {
namespace {

// Also stored in net->label as a bare pointer, so it has to be a string that lives as long as the
// program.
constexpr const char* kWeightsLabel = names::kArchitecture;

// Binds one decoder layer, with `il` choosing the layer in each name. Extents follow ggml's order,
// input width first, and each bias has its matrix's output width.
void bind_layer(WeightBinder& b, int64_t d, int64_t f, int il, DecoderLayerWeights& l) {
  using namespace names;
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix;
  b.bind(&l.norm1_w, V, {d}, kDecNorm1Weight, il);
  b.bind(&l.norm1_b, V, {d}, kDecNorm1Bias, il);
  b.bind(&l.self_q_w, M, {d, d}, kDecSelfQWeight, il);
  b.bind(&l.self_q_b, V, {d}, kDecSelfQBias, il);
  b.bind(&l.self_k_w, M, {d, d}, kDecSelfKWeight, il);
  b.bind(&l.self_k_b, V, {d}, kDecSelfKBias, il);
  b.bind(&l.self_v_w, M, {d, d}, kDecSelfVWeight, il);
  b.bind(&l.self_v_b, V, {d}, kDecSelfVBias, il);
  b.bind(&l.self_o_w, M, {d, d}, kDecSelfOWeight, il);
  b.bind(&l.self_o_b, V, {d}, kDecSelfOBias, il);
  b.bind(&l.norm2_w, V, {d}, kDecNorm2Weight, il);
  b.bind(&l.norm2_b, V, {d}, kDecNorm2Bias, il);
  b.bind(&l.cross_q_w, M, {d, d}, kDecCrossQWeight, il);
  b.bind(&l.cross_q_b, V, {d}, kDecCrossQBias, il);
  // Cross keys and values also take inputs of width d, not the encoder's width, since the encoder
  // output has reached the decoder width by then.
  b.bind(&l.cross_k_w, M, {d, d}, kDecCrossKWeight, il);
  b.bind(&l.cross_k_b, V, {d}, kDecCrossKBias, il);
  b.bind(&l.cross_v_w, M, {d, d}, kDecCrossVWeight, il);
  b.bind(&l.cross_v_b, V, {d}, kDecCrossVBias, il);
  b.bind(&l.cross_o_w, M, {d, d}, kDecCrossOWeight, il);
  b.bind(&l.cross_o_b, V, {d}, kDecCrossOBias, il);
  b.bind(&l.norm3_w, V, {d}, kDecNorm3Weight, il);
  b.bind(&l.norm3_b, V, {d}, kDecNorm3Bias, il);
  // With d = 1024 and f = 4096 the up matrix is [1024, 4096] with a bias of 4096, and the down
  // matrix is [4096, 1024] with a bias of 1024.
  b.bind(&l.ffn_up_w, M, {d, f}, kDecFfnUpWeight, il);
  b.bind(&l.ffn_up_b, V, {f}, kDecFfnUpBias, il);
  b.bind(&l.ffn_down_w, M, {f, d}, kDecFfnDownWeight, il);
  b.bind(&l.ffn_down_b, V, {d}, kDecFfnDownBias, il);
}

}  // namespace

// Lets parakeet's binding and graph code work on canary's encoder as it stands. Designated
// initialisers must keep the declaration order of the fields, so a new one goes in at its own
// place.
parakeet::ParakeetHParams encoder_view(const CanaryHparams& hp) {
  return parakeet::biased_encoder_view({.n_layers = hp.enc_n_layers,
                                        .d_model = hp.enc_d_model,
                                        .n_heads = hp.enc_n_heads,
                                        .d_ff = hp.enc_d_ff,
                                        .conv_kernel = hp.conv_kernel,
                                        .subsampling_factor = hp.subsampling_factor,
                                        .subsampling_channels = hp.subsampling_channels,
                                        .pos_emb_max_len = hp.pos_emb_max_len,
                                        .num_mels = hp.num_mels,
                                        .sample_rate = hp.sample_rate,
                                        .hop_length = hp.hop_length});
}

// On an error the network may be partly filled, so it is usable only after TRANSCRIBE_OK.
transcribe_status bind_weights(ggml_context* ctx, const CanaryHparams& hp, EncDecNetwork* net) {
  using namespace names;
  if (ctx == nullptr || net == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  net->label = kWeightsLabel;
  net->encoder = encoder_view(hp);
  net->d_dec = hp.dec_d_model;
  net->h_dec = hp.dec_n_heads;
  net->ff_dec = hp.dec_d_ff;
  net->n_layers = hp.dec_n_layers;
  net->vocab = hp.vocab_size;
  net->max_positions = hp.max_position;
  // Any string other than "relu" selects SiLU.
  net->relu = hp.activation == "relu";
  net->log_softmax = true;

  WeightBinder b(ctx, kWeightsLabel);
  parakeet::bind_pre_encode(b, net->encoder, net->encoder_weights.pre_encode);
  // Replaces handles from an earlier bind with null ones and gives the vector its full size, which
  // the loop's indexing needs.
  net->encoder_weights.layers.assign(static_cast<size_t>(hp.enc_n_layers), parakeet::ParakeetLayerWeights{});
  for (int il = 0; il < hp.enc_n_layers && !b.failed(); ++il) {
    parakeet::bind_encoder_layer(b, net->encoder, il, net->encoder_weights.layers[static_cast<size_t>(il)]);
  }
  if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;

  const int64_t de = hp.enc_d_model, d = hp.dec_d_model, V = hp.vocab_size;
  const TensorKind Vec = TensorKind::vector, M = TensorKind::matrix;
  // Without a projection both handles stay as they were, null in a fresh network, which is how the
  // absence is recognised.
  if (hp.encoder_decoder_proj) {
    b.bind(&net->proj_w, M, {de, d}, kEncProjWeight);
    b.bind(&net->proj_b, Vec, {d}, kEncProjBias);
  }
  if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;

  // The embedding may be stored in any float or quantised type; its two extents are checked.
  ggml_tensor* emb = find_weight(ctx, kDecTokenEmbd);
  if (emb == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary: missing tensor \"%s\"", kDecTokenEmbd);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!check_tensor_type(emb, TensorKind::rows, kWeightsLabel)) return TRANSCRIBE_ERR_GGUF_LOAD;
  // One row of d values per token: d = 1024 and V = 5000 require [1024, 5000], and the transposed
  // shape is refused.
  if (emb->ne[0] != d || emb->ne[1] != V) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary: %s shape [%lld,%lld] expected [%lld,%lld]", kDecTokenEmbd,
                   static_cast<long long>(emb->ne[0]), static_cast<long long>(emb->ne[1]),
                   static_cast<long long>(d), static_cast<long long>(V));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  net->token_embd = emb;
  // Bound under the vector kind although it has two extents: the kind governs the element type,
  // the list the shape.
  b.bind(&net->pos_enc, Vec, {d, hp.max_position}, kDecPosEnc);
  b.bind(&net->embed_norm_w, Vec, {d}, kDecEmbedNormWeight);
  b.bind(&net->embed_norm_b, Vec, {d}, kDecEmbedNormBias);
  net->layers.assign(static_cast<size_t>(hp.dec_n_layers), DecoderLayerWeights{});
  for (int il = 0; il < hp.dec_n_layers && !b.failed(); ++il) {
    bind_layer(b, d, hp.dec_d_ff, il, net->layers[static_cast<size_t>(il)]);
  }
  b.bind(&net->final_norm_w, Vec, {d}, kDecNormWeight);
  b.bind(&net->final_norm_b, Vec, {d}, kDecNormBias);
  b.bind(&net->head_w, M, {d, V}, kDecHeadWeight);
  b.bind(&net->head_b, Vec, {V}, kDecHeadBias);
  // The binds since the last test are judged here together. A layer failure that ended the loop is
  // reported here too, after the final norm and head were tried.
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

}  // namespace transcribe::canary
