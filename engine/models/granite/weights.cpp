/*
 * Binds the model's tensors to the weight records, checking names and shapes against the sizes in
 * the hyperparameters. bind_weights drives the work: encoder input and CTC layers, encoder blocks,
 * projector, then the decoder through bind_decoder. One WeightBinder is passed through all of it
 * and remembers a failure, so long runs of binds need no check of their own. That state has to be
 * tested before a bound pointer is dereferenced and before success is returned. Shapes follow
 * ggml's order, so a matrix {in, out} maps width in to width out.
 */
#include "engine/models/granite/weights.h"

#include "engine/core/log.h"

namespace transcribe::granite {
namespace {

constexpr const char* kGraniteWeightsLabel = names::kLabel;

}  // namespace

// Returns no status: a missing or misshapen tensor is recorded in b, and the caller must ask
// b.failed() after its loop over the blocks.
void bind_encoder_block(WeightBinder& b, const EncoderShape& e, const names::EncoderBlockNames& n, int il,
                        EncoderBlockWeights* w) {
  using K = TensorKind;
  // A is the total attention width, which need not equal H: 8 heads of 128 give 1024 whatever the
  // hidden size. The int64_t cast comes before the multiplication so the product is formed in 64
  // bits.
  const int64_t H = e.hidden, F = e.ffn_dim(), A = int64_t{e.n_heads} * e.head_dim, Hd = e.head_dim;
  const int64_t M = e.max_pos_emb, Kk = e.conv_kernel_size, E = e.conv_channels();
  ConformerLayerWeights& c = w->conf;
  b.bind(&c.ff1_norm_w, K::vector, {H}, n.norm_ff1_w, il);
  b.bind(&c.ff1_norm_b, K::vector, {H}, n.norm_ff1_b, il);
  b.bind(&c.ff1_w1, K::matrix, {H, F}, n.ff1_up_w, il);
  b.bind(&c.ff1_b1, K::vector, {F}, n.ff1_up_b, il);
  b.bind(&c.ff1_w2, K::matrix, {F, H}, n.ff1_down_w, il);
  b.bind(&c.ff1_b2, K::vector, {H}, n.ff1_down_b, il);
  b.bind(&w->attn.norm_w, K::vector, {H}, n.norm_attn_w, il);
  b.bind(&w->attn.norm_b, K::vector, {H}, n.norm_attn_b, il);
  b.bind(&w->attn.q_w, K::matrix, {H, A}, n.attn_q_w, il);
  // Keys and values share one matrix, hence twice the attention width on the output side; like the
  // query it has no bias.
  b.bind(&w->attn.kv_w, K::matrix, {H, 2 * A}, n.attn_kv_w, il);
  b.bind(&w->attn.out_w, K::matrix, {A, H}, n.attn_out_w, il);
  b.bind(&w->attn.out_b, K::vector, {H}, n.attn_out_b, il);
  // One row of head width for each relative distance from -M to M, which makes 2 * M + 1 rows.
  // With M = 512 that is 1025.
  b.bind(&w->attn.rel_table, K::matrix, {Hd, 2 * M + 1}, n.attn_rel_pos, il);
  b.bind(&c.conv_norm_w, K::vector, {H}, n.norm_conv_w, il);
  b.bind(&c.conv_norm_b, K::vector, {H}, n.norm_conv_b, il);
  // The first pointwise convolution yields twice the E channels because a gated linear unit uses
  // one half to gate the other.
  b.bind(&c.pw1_w, K::conv, {1, H, 2 * E}, n.conv_pw1_w, il);
  b.bind(&c.pw1_b, K::vector, {2 * E}, n.conv_pw1_b, il);
  // The middle size of 1 marks a depthwise kernel: each of the E channels has its own filter of
  // length Kk. No bias is bound for it.
  b.bind(&c.dw_w, K::conv, {Kk, 1, E}, n.conv_dw_w, il);
  // Batch norm keeps its four stored vectors in a separate record, since the shared conformer
  // record holds just the folded scale and shift derived from them.
  b.bind(&w->bn.weight, K::vector, {E}, n.conv_bn_w, il);
  b.bind(&w->bn.bias, K::vector, {E}, n.conv_bn_b, il);
  b.bind(&w->bn.running_mean, K::vector, {E}, n.conv_bn_mean, il);
  b.bind(&w->bn.running_var, K::vector, {E}, n.conv_bn_var, il);
  b.bind(&c.pw2_w, K::conv, {1, E, H}, n.conv_pw2_w, il);
  b.bind(&c.pw2_b, K::vector, {H}, n.conv_pw2_b, il);
  b.bind(&c.ff2_norm_w, K::vector, {H}, n.norm_ff2_w, il);
  b.bind(&c.ff2_norm_b, K::vector, {H}, n.norm_ff2_b, il);
  b.bind(&c.ff2_w1, K::matrix, {H, F}, n.ff2_up_w, il);
  b.bind(&c.ff2_b1, K::vector, {F}, n.ff2_up_b, il);
  b.bind(&c.ff2_w2, K::matrix, {F, H}, n.ff2_down_w, il);
  b.bind(&c.ff2_b2, K::vector, {H}, n.ff2_down_b, il);
  b.bind(&c.final_norm_w, K::vector, {H}, n.norm_post_w, il);
  b.bind(&c.final_norm_b, K::vector, {H}, n.norm_post_b, il);
}

// Stops at the first layer with a failed bind, so the error code is the same whether a tensor is
// missing or the gate and up types disagree. The output matrix is left unbound, and head() then
// falls back to the token embedding.
transcribe_status bind_decoder(WeightBinder& b, const DecoderShape& d, const char* label, bool packable,
                               DecoderWeights* w) {
  using K = TensorKind;
  using namespace names;
  const int64_t D = d.hidden_size, Di = d.intermediate_size, V = d.vocab_size;
  // Keys and values may have fewer heads than queries, so G can be smaller than Q: 16 query heads
  // and 4 key/value heads of 64 give 1024 and 256.
  const int64_t Q = int64_t{d.n_heads} * d.head_dim, G = int64_t{d.n_kv_heads} * d.head_dim;
  b.bind(&w->token_embd, K::matrix, {D, V}, kDecTokenEmbd);
  // The vector gets its final size before the loop, so the references and member addresses handed
  // to the binder are not moved by growth. Assigning also drops layers from an earlier call.
  w->layers.assign(static_cast<size_t>(d.n_layers), {});
  for (int il = 0; il < d.n_layers; ++il) {
    DecoderLayerWeights& l = w->layers[static_cast<size_t>(il)];
    b.bind(&l.norm_attn, K::vector, {D}, kDecNormAttn, il);
    b.bind(&l.norm_ffn, K::vector, {D}, kDecNormFfn, il);
    b.bind(&l.q, K::matrix, {D, Q}, kDecQ, il);
    b.bind(&l.k, K::matrix, {D, G}, kDecK, il);
    b.bind(&l.v, K::matrix, {D, G}, kDecV, il);
    b.bind(&l.o, K::matrix, {Q, D}, kDecO, il);
    b.bind(&l.gate, K::matrix, {D, Di}, kDecGate, il);
    b.bind(&l.up, K::matrix, {D, Di}, kDecUp, il);
    b.bind(&l.down, K::matrix, {Di, D}, kDecDown, il);
    // This test must come before the type comparison: after a failed bind, gate or up may be null.
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Both matrices end up as rows of one tensor, and a ggml tensor has a single type, so mixed
    // types cannot be packed.
    if (packable && l.gate->type != l.up->type) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: ffn gate/up dtype mismatch at dec layer %d", label, il);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  b.bind(&w->output_norm, K::vector, {D}, kDecOutputNorm);
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

// A null ctx or w is refused before anything is written. On a later failure w may be partly
// filled, so its contents count only when the result is TRANSCRIBE_OK.
transcribe_status bind_weights(ggml_context* ctx, const GraniteHParams& hp, GraniteWeights* w) {
  if (ctx == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using K = TensorKind;
  using namespace names;
  const EncoderShape& e = hp.enc;
  const int64_t H = e.hidden, Din = e.input_dim, C = e.output_dim;
  WeightBinder b(ctx, kGraniteWeightsLabel);
  b.bind(&w->enc.input_w, K::matrix, {Din, H}, kEncInputLinearW);
  b.bind(&w->enc.input_b, K::vector, {H}, kEncInputLinearB);
  // The CTC projection maps H to C and the bypass maps C back to H, so the intermediate CTC output
  // can be added to the hidden state again.
  b.bind(&w->enc.ctc_proj_w, K::matrix, {H, C}, kEncCtcProjW);
  b.bind(&w->enc.ctc_proj_b, K::vector, {C}, kEncCtcProjB);
  b.bind(&w->enc.ctc_bypass_w, K::matrix, {C, H}, kEncCtcBypassW);
  b.bind(&w->enc.ctc_bypass_b, K::vector, {H}, kEncCtcBypassB);
  w->enc.blocks.assign(static_cast<size_t>(e.n_layers), {});
  for (int il = 0; il < e.n_layers; ++il) bind_encoder_block(b, e, kEncoderBlock, il, &w->enc.blocks[static_cast<size_t>(il)]);

  const int64_t P = hp.prj_hidden, Pi = hp.prj_intermediate, Pe = hp.prj_encoder_hidden_size;
  const int64_t D = hp.dec.hidden_size;
  // The stored queries are a parameter table converted to F32 in the graph.
  static constexpr int32_t kQueryTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16};
  // The query goes through get_tensor_checked instead of the binder because it has its own list of
  // accepted types. Its failure does not reach b, so it returns at once; the lookup is skipped
  // when b has already failed.
  if (!b.failed()) {
    const int64_t query_ne[] = {P, 3, 1};
    w->prj.query = get_tensor_checked(ctx, kPrjQuery, kQueryTypes, std::size(kQueryTypes), query_ne, 3,
                                      kGraniteWeightsLabel);
    if (w->prj.query == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The projection changes the projector width P into the decoder width D, so its output can stand
  // beside token embeddings.
  b.bind(&w->prj.linear_w, K::matrix, {P, D}, kPrjLinearW);
  b.bind(&w->prj.linear_b, K::vector, {D}, kPrjLinearB);
  b.bind(&w->prj.final_norm_w, K::vector, {P}, kPrjFinalNormW);
  b.bind(&w->prj.final_norm_b, K::vector, {P}, kPrjFinalNormB);
  w->prj.layers.assign(static_cast<size_t>(hp.prj_n_layers), {});
  for (int il = 0; il < hp.prj_n_layers; ++il) {
    QformerLayerWeights& l = w->prj.layers[static_cast<size_t>(il)];
    b.bind(&l.self_q_w, K::matrix, {P, P}, kPrjSelfQW, il);
    b.bind(&l.self_k_w, K::matrix, {P, P}, kPrjSelfKW, il);
    b.bind(&l.self_v_w, K::matrix, {P, P}, kPrjSelfVW, il);
    b.bind(&l.self_out_w, K::matrix, {P, P}, kPrjSelfOutW, il);
    b.bind(&l.self_q_b, K::vector, {P}, kPrjSelfQB, il);
    b.bind(&l.self_k_b, K::vector, {P}, kPrjSelfKB, il);
    b.bind(&l.self_v_b, K::vector, {P}, kPrjSelfVB, il);
    b.bind(&l.self_out_b, K::vector, {P}, kPrjSelfOutB, il);
    b.bind(&l.norm_self_w, K::vector, {P}, kPrjNormSelfW, il);
    b.bind(&l.norm_self_b, K::vector, {P}, kPrjNormSelfB, il);
    b.bind(&l.cross_q_w, K::matrix, {P, P}, kPrjCrossQW, il);
    b.bind(&l.cross_out_w, K::matrix, {P, P}, kPrjCrossOutW, il);
    // Cross-attention reads keys and values from encoder output of width Pe, while its queries
    // come from the projector's own state of width P. These two matrices are therefore the ones in
    // the layer that take Pe.
    b.bind(&l.cross_k_w, K::matrix, {Pe, P}, kPrjCrossKW, il);
    b.bind(&l.cross_v_w, K::matrix, {Pe, P}, kPrjCrossVW, il);
    b.bind(&l.cross_q_b, K::vector, {P}, kPrjCrossQB, il);
    b.bind(&l.cross_k_b, K::vector, {P}, kPrjCrossKB, il);
    b.bind(&l.cross_v_b, K::vector, {P}, kPrjCrossVB, il);
    b.bind(&l.cross_out_b, K::vector, {P}, kPrjCrossOutB, il);
    b.bind(&l.norm_cross_w, K::vector, {P}, kPrjNormCrossW, il);
    b.bind(&l.norm_cross_b, K::vector, {P}, kPrjNormCrossB, il);
    b.bind(&l.ffn_up_w, K::matrix, {P, Pi}, kPrjFfnUpW, il);
    b.bind(&l.ffn_up_b, K::vector, {Pi}, kPrjFfnUpB, il);
    b.bind(&l.ffn_down_w, K::matrix, {Pi, P}, kPrjFfnDownW, il);
    b.bind(&l.ffn_down_b, K::vector, {P}, kPrjFfnDownB, il);
    b.bind(&l.norm_ffn_w, K::vector, {P}, kPrjNormFfnW, il);
    b.bind(&l.norm_ffn_b, K::vector, {P}, kPrjNormFfnB, il);
  }
  // Encoder and projector failures are settled here, before the decoder starts binding.
  if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = bind_decoder(b, hp.dec, kGraniteWeightsLabel, /*packable=*/true, &w->dec); st != TRANSCRIBE_OK) return st;
  // With tied embeddings output stays null and head() returns token_embd; otherwise a separate
  // matrix of the same shape is required, and the last test covers it.
  if (!hp.dec.tie_word_embeddings) b.bind(&w->dec.output, K::matrix, {D, hp.dec.vocab_size}, kDecOutput);
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

}  // namespace transcribe::granite
