/*
 * Ties each tensor of the window encoder to its expected kind, shape and family-specific name. The
 * stem and final norm come first, then the layers, whose names are completed with the layer index.
 * Errors collect in the binder, which the caller has to ask afterwards.
 */
#include "engine/blocks/window_encoder_weights.h"

namespace transcribe {

void bind_window_encoder(WeightBinder& b, const WindowEncoderTensorNames& n, const WindowEncoderShape& s,
                         WindowEncoderWeights* e) {
  using K = TensorKind;
  const int64_t d = s.d_model, f = s.d_ffn, m = s.n_mels, P = s.max_positions;
  b.bind(&e->conv0_w, K::conv, {3, m, d}, n.conv0_w);
  b.bind(&e->conv0_b, K::vector, {d}, n.conv0_b);
  b.bind(&e->conv1_w, K::conv, {3, d, d}, n.conv1_w);
  b.bind(&e->conv1_b, K::vector, {d}, n.conv1_b);
  b.bind(&e->pos_emb, K::vector, {d, P}, n.pos_emb);
  b.bind(&e->final_norm.w, K::vector, {d}, n.final_norm_w);
  b.bind(&e->final_norm.b, K::vector, {d}, n.final_norm_b);
  // Sized once before the loop, because the binder receives addresses inside these elements and
  // growing the vector would move them.
  e->layers.assign(static_cast<size_t>(s.n_layers), {});
  // After a failure the remaining layers keep their null tensors.
  for (int il = 0; il < s.n_layers && !b.failed(); ++il) {
    WindowEncoderLayer& l = e->layers[static_cast<size_t>(il)];
    b.bind(&l.norm_attn.w, K::vector, {d}, n.norm_attn_w, il);
    b.bind(&l.norm_attn.b, K::vector, {d}, n.norm_attn_b, il);
    b.bind(&l.attn.q_w, K::matrix, {d, d}, n.q_w, il);
    b.bind(&l.attn.q_b, K::vector, {d}, n.q_b, il);
    // No bias is bound for the key projection, so k_b stays null.
    b.bind(&l.attn.k_w, K::matrix, {d, d}, n.k_w, il);
    b.bind(&l.attn.v_w, K::matrix, {d, d}, n.v_w, il);
    b.bind(&l.attn.v_b, K::vector, {d}, n.v_b, il);
    b.bind(&l.attn.out_w, K::matrix, {d, d}, n.out_w, il);
    b.bind(&l.attn.out_b, K::vector, {d}, n.out_b, il);
    b.bind(&l.norm_ffn.w, K::vector, {d}, n.norm_ffn_w, il);
    b.bind(&l.norm_ffn.b, K::vector, {d}, n.norm_ffn_b, il);
    b.bind(&l.ffn.fc1_w, K::matrix, {d, f}, n.fc1_w, il);
    b.bind(&l.ffn.fc1_b, K::vector, {f}, n.fc1_b, il);
    b.bind(&l.ffn.fc2_w, K::matrix, {f, d}, n.fc2_w, il);
    b.bind(&l.ffn.fc2_b, K::vector, {d}, n.fc2_b, il);
  }
}

}  // namespace transcribe
