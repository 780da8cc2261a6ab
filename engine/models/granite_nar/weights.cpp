/*
 * Fills a GraniteNarWeights with pointers to the tensors of a ggml context, asking for each by
 * name, kind and the shape that the hyperparameters imply. One WeightBinder serves the encoder,
 * the projector and finally the decoder. It remembers failures, which are polled at a few points
 * instead of after each bind, while two projector tables are looked up directly between those
 * points. The record borrows the tensors, so the context has to outlive it.
 */
#include "engine/models/granite_nar/weights.h"

#include "engine/core/weights.h"
#include "engine/models/granite/names.h"
#include "engine/models/granite_nar/names.h"

namespace transcribe::granite_nar {

transcribe_status bind_weights(ggml_context* ctx, const GraniteNarHParams& hp, GraniteNarWeights* w) {
  if (ctx == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using K = TensorKind;
  using namespace names;
  namespace gn = granite::names;
  const granite::EncoderShape& e = hp.enc;
  // Shapes are in ggml order, input width first: {Din, H} is a matrix that takes Din values to H.
  const int64_t H = e.hidden, Din = e.input_dim, C = e.output_dim, Cb = hp.bpe_output_dim;
  WeightBinder b(ctx, kLabel);
  b.bind(&w->enc.input_w, K::matrix, {Din, H}, gn::kEncInputLinearW);
  b.bind(&w->enc.input_b, K::vector, {H}, gn::kEncInputLinearB);
  b.bind(&w->enc.ctc_proj_w, K::matrix, {H, C}, gn::kEncCtcProjW);
  b.bind(&w->enc.ctc_proj_b, K::vector, {C}, gn::kEncCtcProjB);
  // The bypass mirrors the projection above it: {H, C} leads from the hidden width to the CTC
  // outputs, {C, H} leads back.
  b.bind(&w->enc.ctc_bypass_w, K::matrix, {C, H}, gn::kEncCtcBypassW);
  b.bind(&w->enc.ctc_bypass_b, K::vector, {H}, gn::kEncCtcBypassB);
  // A width of zero means that the model has no BPE head. Its tensors are then not asked for and
  // both pointers keep their null default.
  if (Cb > 0) {
    b.bind(&w->ctc_bpe_w, K::matrix, {H, Cb}, kEncCtcBpeW);
    b.bind(&w->ctc_bpe_b, K::vector, {Cb}, kEncCtcBpeB);
  }
  // Sized before the loop, because each call gets the address of an element that must already
  // exist.
  w->enc.blocks.assign(static_cast<size_t>(e.n_layers), {});
  for (int il = 0; il < e.n_layers; ++il) {
    granite::bind_encoder_block(b, e, kEncoderBlock, il, &w->enc.blocks[static_cast<size_t>(il)]);
  }
  const int64_t P = hp.prj_hidden, Ed = hp.prj_encoder_dim, Ln = hp.prj_num_encoder_layers;
  const int64_t Bs = hp.prj_block_size, Q = hp.queries_per_block(), Dl = hp.prj_llm_dim;
  // The inner width of the feed-forward: P = 1024 with a ratio of 4 gives 4096. fc1 widens from P
  // to Pm and fc2 narrows back.
  const int64_t Pm = P * hp.prj_mlp_ratio;
  ProjectorWeights& p = w->prj;
  // The input is Ed · Ln wide because it takes the captured layers joined side by side: 4 layers
  // of 1024 make 4096.
  b.bind(&p.layer_proj_w, K::matrix, {Ed * Ln, P}, kPrjLayerProjectorW);
  b.bind(&p.layer_proj_b, K::vector, {P}, kPrjLayerProjectorB);
  b.bind(&p.out_norm_w, K::vector, {P}, kPrjOutNormW);
  b.bind(&p.out_norm_b, K::vector, {P}, kPrjOutNormB);
  b.bind(&p.out_linear_w, K::matrix, {P, Dl}, kPrjOutLinearW);
  b.bind(&p.out_linear_b, K::vector, {Dl}, kPrjOutLinearB);
  // Polled before the direct lookups below, which report on their own, so that an earlier failure
  // ends the binding first.
  if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Parameter tables converted to F32 in the graph.
  static constexpr int32_t kTableTypes[] = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};
  const int64_t query_ne[] = {P, Q, 1};
  const int64_t positions_ne[] = {P, Bs, 1};
  p.query = get_tensor_checked(ctx, kPrjQuery, kTableTypes, std::size(kTableTypes), query_ne, 3, kLabel);
  if (p.query == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  p.window_positions =
      get_tensor_checked(ctx, kPrjWindowPositions, kTableTypes, std::size(kTableTypes), positions_ne, 3, kLabel);
  if (p.window_positions == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // One norm for each captured layer, each Ed wide: the layers are normalised separately, not at
  // their joined width.
  p.layer_norm_w.assign(static_cast<size_t>(Ln), nullptr);
  p.layer_norm_b.assign(static_cast<size_t>(Ln), nullptr);
  for (int i = 0; i < Ln; ++i) {
    b.bind(&p.layer_norm_w[static_cast<size_t>(i)], K::vector, {Ed}, kPrjLayerNormW, i);
    b.bind(&p.layer_norm_b[static_cast<size_t>(i)], K::vector, {Ed}, kPrjLayerNormB, i);
  }
  p.blocks.assign(static_cast<size_t>(hp.prj_n_layers), {});
  for (int il = 0; il < hp.prj_n_layers; ++il) {
    ProjectorBlockWeights& l = p.blocks[static_cast<size_t>(il)];
    b.bind(&l.norm_attn_w, K::vector, {P}, kPrjNormAttnW, il);
    b.bind(&l.norm_attn_b, K::vector, {P}, kPrjNormAttnB, il);
    b.bind(&l.q_w, K::matrix, {P, P}, kPrjCrossQW, il);
    b.bind(&l.k_w, K::matrix, {P, P}, kPrjCrossKW, il);
    b.bind(&l.v_w, K::matrix, {P, P}, kPrjCrossVW, il);
    b.bind(&l.o_w, K::matrix, {P, P}, kPrjCrossOW, il);
    b.bind(&l.q_b, K::vector, {P}, kPrjCrossQB, il);
    b.bind(&l.k_b, K::vector, {P}, kPrjCrossKB, il);
    b.bind(&l.v_b, K::vector, {P}, kPrjCrossVB, il);
    b.bind(&l.o_b, K::vector, {P}, kPrjCrossOB, il);
    b.bind(&l.norm_ffn_w, K::vector, {P}, kPrjNormFfnW, il);
    b.bind(&l.norm_ffn_b, K::vector, {P}, kPrjNormFfnB, il);
    b.bind(&l.fc1_w, K::matrix, {P, Pm}, kPrjFfnFc1W, il);
    b.bind(&l.fc1_b, K::vector, {Pm}, kPrjFfnFc1B, il);
    b.bind(&l.fc2_w, K::matrix, {Pm, P}, kPrjFfnFc2W, il);
    b.bind(&l.fc2_b, K::vector, {P}, kPrjFfnFc2B, il);
  }
  // The last poll for the projector. From here on the decoder binding gets the same binder and
  // supplies the final status.
  if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
  return granite::bind_decoder(b, hp.text, kLabel, /*packable=*/false, &w->dec);
}

}  // namespace transcribe::granite_nar
