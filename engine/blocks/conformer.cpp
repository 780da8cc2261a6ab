#include "engine/blocks/conformer.h"

#include <cmath>
#include <cstdio>

#include "engine/blocks/centred_pos_projection.h"
#include "engine/blocks/concat_runs.h"
#include "engine/blocks/depthwise_time.h"
#include "engine/blocks/rel_pos_attention.h"
#include "engine/blocks/row_kernels.h"

namespace transcribe {

namespace {

ggml_tensor* neg_inf_columns(ggml_context* ctx, int64_t n, const ggml_tensor* like) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n, like->ne[1], like->ne[2], like->ne[3]);
  return ggml_fill(ctx, t, -INFINITY);
}

// Keeps columns [first, first + n) of a contiguous [cols, ...] tensor.
ggml_tensor* column_range(ggml_context* ctx, ggml_tensor* t, int64_t first, int64_t n) {
  return ggml_cont(ctx, ggml_view_4d(ctx, t, n, t->ne[1], t->ne[2], t->ne[3], t->nb[1], t->nb[2], t->nb[3],
                                     first * t->nb[0]));
}

// The last n frames of each batch stream of src into that stream's own tensor.
void copy_tail_frames(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* src, std::span<ggml_tensor* const> dst,
                      int64_t n, int time_axis) {
  for (size_t b = 0; b < dst.size(); ++b) {
    const size_t batch = b * src->nb[2];
    ggml_tensor* view = time_axis == 1
                            ? ggml_view_2d(ctx, src, src->ne[0], n, src->nb[1], batch + (src->ne[1] - n) * src->nb[1])
                            : ggml_view_2d(ctx, src, n, src->ne[1], src->nb[1], batch + (src->ne[0] - n) * src->nb[0]);
    ggml_build_forward_expand(graph, ggml_cpy(ctx, view, dst[b]));
  }
}

void call_hook(const StageHook* hook, const char* stage, ggml_tensor* t) {
  if (hook != nullptr && hook->fn != nullptr) hook->fn(hook->user, stage, t);
}

// The first d channels (ne1 when channel_axis is 1, ne0 when 0) times sigmoid of the last d.
ggml_tensor* glu(ggml_context* ctx, ggml_tensor* h, int channel_axis) {
  if (channel_axis == 0) {
    if (ggml_tensor* fused = glu_rows(ctx, h)) return fused;
  }
  ggml_tensor *a = nullptr, *g = nullptr;
  if (channel_axis == 0) {
    const int64_t d = h->ne[0] / 2;
    a = ggml_view_3d(ctx, h, d, h->ne[1], h->ne[2], h->nb[1], h->nb[2], 0);
    g = ggml_view_3d(ctx, h, d, h->ne[1], h->ne[2], h->nb[1], h->nb[2], d * h->nb[0]);
  } else {
    const int64_t d = h->ne[1] / 2;
    a = ggml_view_3d(ctx, h, h->ne[0], d, h->ne[2], h->nb[1], h->nb[2], 0);
    g = ggml_view_3d(ctx, h, h->ne[0], d, h->ne[2], h->nb[1], h->nb[2], d * h->nb[1]);
  }
  // Both halves are read in place: the gate's rows are contiguous along ne0, and the product
  // reads its first operand through strides.
  if (channel_axis == 0) return ggml_mul(ctx, a, ggml_sigmoid(ctx, g));
  return ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g)));
}

}  // namespace

ggml_tensor* conformer_feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                    ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2) {
  ggml_tensor* cur = layer_norm_1e5(ctx, x, norm_w, norm_b);
  cur = linear_silu(ctx, w1, cur, b1);             // [d_ff, T, B]
  return linear_add(ctx, w2, cur, b2, x, 0.5f);    // [d, T, B]
}

ggml_tensor* conformer_conv_module(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w,
                                   const ConformerLayerOptions& o, ggml_tensor* residual) {
  const int64_t d = x->ne[0];
  // The gated channels: the model width, or a multiple of it for an expanding module (pw1 is
  // [1, d, 2e], pw2 [1, e, d]).
  const int64_t e = ggml_nelements(w.pw1_w) / (2 * d);
  const int K = o.conv_kernel_size;
  ggml_tensor* cur = nullptr;

  const bool symmetric = o.conv_context_left < 0 || o.conv_context_right < 0 ||
                         o.conv_context_left == o.conv_context_right;
  if (o.conv_impl.pointwise_direct && o.conv_impl.depthwise_direct && (symmetric || o.conv_cache == nullptr) &&
      x->ne[1] > 1 && d > 2) {
    // The whole module in the activations' own layout [d, T, B]; uneven context is padded on
    // the frames before the convolution (a streaming cache takes the path below).
    int pad = o.conv_context_left < 0 || o.conv_context_right < 0 ? (K - 1) / 2 : o.conv_context_left;
    ggml_tensor* h = linear(ctx, ggml_reshape_2d(ctx, w.pw1_w, d, 2 * e), x, w.pw1_b);  // [2e, T, B]
    cur = glu(ctx, h, 0);                                                            // [e, T, B]
    ggml_set_name(cur, "conv_glu");
    if (o.conv_time_mask != nullptr) {
      const ggml_tensor* m = o.conv_time_mask;
      cur = ggml_mul(ctx, cur, ggml_reshape_3d(ctx, o.conv_time_mask, 1, m->ne[0], m->ne[2]));
    }
    if (!symmetric) {
      cur = ggml_pad_ext(ctx, cur, 0, 0, o.conv_context_left, o.conv_context_right, 0, 0, 0, 0);
      pad = 0;
    }
    // With the folded batch norm, the convolution, its bias, the norm and the SiLU are one node.
    ggml_tensor* fused = o.conv_norm_layer_norm != 0
                             ? nullptr
                             : depthwise_time_conv(ctx, cur, w.dw_w, pad, w.dw_b, w.bn_scale, w.bn_shift, true);
    if (fused != nullptr) {
      cur = fused;
    } else {
      cur = depthwise_conv_channels_last(ctx, cur, w.dw_w, pad);
      if (w.dw_b != nullptr) cur = ggml_add(ctx, cur, w.dw_b);
      ggml_set_name(cur, "conv_dw");
      if (o.conv_norm_layer_norm != 0) {
        cur = layer_norm_1e5(ctx, cur, w.conv_ln_w, w.conv_ln_b);
      } else {
        if (w.bn_scale != nullptr) cur = ggml_mul(ctx, cur, w.bn_scale);
        if (w.bn_shift != nullptr) cur = ggml_add(ctx, cur, w.bn_shift);
      }
      cur = ggml_silu(ctx, cur);
    }
    ggml_tensor* pw2 = ggml_reshape_2d(ctx, w.pw2_w, e, d);
    cur = residual != nullptr ? linear_add(ctx, pw2, cur, w.pw2_b, residual) : linear(ctx, pw2, cur, w.pw2_b);
    ggml_set_name(cur, "conv_out");
    return cur;
  }

  // Pointwise 1 + GLU -> [T, d, B]
  if (o.conv_impl.pointwise_direct) {
    ggml_tensor* h = linear(ctx, ggml_reshape_2d(ctx, w.pw1_w, d, 2 * e), x, w.pw1_b);  // [2e, T, B]
    cur = glu(ctx, h, 0);                                                            // [e, T, B]
    cur = ggml_cont(ctx, ggml_transpose(ctx, cur));                                  // [T, e, B]
  } else {
    ggml_tensor* xt = ggml_cont(ctx, ggml_transpose(ctx, x));  // [T, d, B]
    ggml_tensor* h = conv1d_im2col(ctx, w.pw1_w, xt, 1, 0, 1);  // [T, 2d, B]
    if (w.pw1_b != nullptr) h = ggml_add(ctx, h, ggml_reshape_2d(ctx, w.pw1_b, 1, 2 * e));
    cur = glu(ctx, h, 1);
  }
  cur = contiguous(ctx, cur);
  ggml_set_name(cur, "conv_glu");

  if (o.conv_time_mask != nullptr) cur = ggml_mul(ctx, cur, o.conv_time_mask);

  int left = o.conv_context_left, right = o.conv_context_right;
  if (left < 0 || right < 0) left = right = (K - 1) / 2;
  int conv_pad = left;
  if (left != right) {
    if (left > 0) {
      if (o.conv_cache != nullptr) {
        cur = concat_runs(ctx, o.conv_cache, cur, 0);  // [C + T, d, B]
        if (o.graph != nullptr) {
          copy_tail_frames(ctx, o.graph, cur, o.conv_cache_out, left, 0);
        }
      } else {
        cur = ggml_pad_ext(ctx, cur, left, 0, 0, 0, 0, 0, 0, 0);
      }
    }
    if (right > 0) cur = ggml_pad_ext(ctx, cur, 0, right, 0, 0, 0, 0, 0, 0);
    conv_pad = 0;
  }

  // Depthwise, stride 1 -> [T_out, d, B]
  if (o.conv_impl.depthwise_direct) {
    ggml_tensor* w4 = ggml_reshape_4d(ctx, w.dw_w, K, 1, 1, e);
    ggml_tensor* x4 = ggml_reshape_4d(ctx, contiguous(ctx, cur), cur->ne[0], 1, e, cur->ne[2]);
    ggml_tensor* r = conv_depthwise_direct_f32(ctx, w4, x4, 1, 1, conv_pad, 0, 1, 1);
    cur = ggml_reshape_3d(ctx, contiguous(ctx, r), r->ne[0], e, r->ne[3]);
  } else {
    cur = conv1d_depthwise(ctx, w.dw_w, cur, 1, conv_pad, 1);
  }
  if (w.dw_b != nullptr) cur = ggml_add(ctx, cur, ggml_reshape_2d(ctx, w.dw_b, 1, e));
  ggml_set_name(cur, "conv_dw");

  if (o.conv_norm_layer_norm != 0) {
    cur = ggml_cont(ctx, ggml_transpose(ctx, cur));  // [d, T, B]
    cur = layer_norm_1e5(ctx, cur, w.conv_ln_w, w.conv_ln_b);
    cur = ggml_cont(ctx, ggml_transpose(ctx, cur));  // [T, d, B]
  } else {
    cur = channel_scale_shift(ctx, cur, w.bn_scale, w.bn_shift);
  }
  cur = ggml_silu(ctx, cur);

  if (o.conv_impl.pointwise_direct) {
    cur = ggml_cont(ctx, ggml_transpose(ctx, cur));  // [e, T, B]
    cur = linear(ctx, ggml_reshape_2d(ctx, w.pw2_w, e, d), cur, w.pw2_b);
  } else {
    cur = conv1d_im2col(ctx, w.pw2_w, cur, 1, 0, 1);  // [T, d, B]
    if (w.pw2_b != nullptr) cur = ggml_add(ctx, cur, ggml_reshape_2d(ctx, w.pw2_b, 1, d));
    cur = ggml_cont(ctx, ggml_transpose(ctx, cur));  // [d, T, B]
  }
  if (residual != nullptr) cur = ggml_add(ctx, residual, cur);
  ggml_set_name(cur, "conv_out");
  return cur;
}

ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* kv_in, ggml_tensor* pos_emb, const ConformerLayerWeights& w,
                          const ConformerLayerOptions& o, ggml_tensor* q_in, ggml_tensor* k_pre, ggml_tensor* v_pre,
                          ggml_tensor* residual) {
  const int64_t d = o.d_model, H = o.n_heads, dh = d / H;
  const bool precomputed = k_pre != nullptr && v_pre != nullptr;
  ggml_tensor* q_src = kv_in;
  int64_t T_q = 0, T_kv = 0;
  bool square = false;
  if (precomputed) {
    T_q = kv_in->ne[1];
    T_kv = k_pre->ne[1];
  } else if (q_in == nullptr || q_in == kv_in) {
    T_q = T_kv = kv_in->ne[1];
    square = true;
  } else {
    q_src = q_in;
    T_q = q_in->ne[1];
    T_kv = kv_in->ne[1];
  }
  const int64_t B = q_src->ne[2];
  const int64_t L = o.pos_proj != nullptr ? o.pos_proj->ne[1] : pos_emb->ne[1];
  if (!square && L != T_q + T_kv - 1) {
    std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                 static_cast<long long>(L), static_cast<long long>(T_q + T_kv - 1));
    return nullptr;
  }
  const bool windowed = o.att_mask_mode != 1 && o.att_context_left >= 0 && o.att_context_right >= 0;
  const int64_t pad_left = windowed ? T_q - 1 - o.att_context_left : 0;
  const int64_t pad_right = windowed ? T_q - 1 - o.att_context_right : 0;
  // The relative shift reads T_q + T_kv - 1 position columns; a shorter table would read past it.
  const int64_t n_cols = L + pad_left + pad_right;
  if (L + std::min<int64_t>(pad_left, 0) < 1 || L + std::min<int64_t>(pad_right, 0) < 1 ||
      n_cols < T_q + T_kv - 1) {
    std::fprintf(stderr, "conformer rel_pos_mhsa: pos_emb length %lld too short for T_q + T_kv - 1 = %lld\n",
                 static_cast<long long>(L), static_cast<long long>(T_q + T_kv - 1));
    return nullptr;
  }

  ggml_tensor* Q = linear(ctx, w.q_w, q_src, w.q_b);  // [d, T_q, B]
  ggml_tensor* K = precomputed ? k_pre : linear(ctx, w.k_w, kv_in, w.k_b);
  ggml_tensor* V = precomputed ? v_pre : linear(ctx, w.v_w, kv_in, w.v_b);
  ggml_tensor* P = o.pos_proj;  // [d, L]
  if (P == nullptr && o.pos_emb_centred) P = centred_pos_projection(ctx, w.pos_w, pos_emb);
  if (P == nullptr) P = linear(ctx, w.pos_w, pos_emb, nullptr);
  // A memo of the projection may hold it with its heads apart already: [dh, L, H].
  const bool heads_apart = o.pos_proj != nullptr && o.pos_proj->ne[0] == dh && o.pos_proj->ne[2] == H;
  ggml_set_name(Q, "attn_q");
  ggml_set_name(P, "attn_pos");

  Q = ggml_reshape_4d(ctx, contiguous(ctx, Q), dh, H, T_q, B);
  ggml_tensor* Qu = Q;
  ggml_tensor* Qv = Q;
  if (w.pos_bias_u != nullptr) Qu = ggml_add(ctx, Q, w.pos_bias_u);
  if (w.pos_bias_v != nullptr) Qv = ggml_add(ctx, Q, w.pos_bias_v);
  Qu = ggml_permute(ctx, Qu, 0, 2, 1, 3);  // [dh, T_q, H, B]
  Qv = ggml_permute(ctx, Qv, 0, 2, 1, 3);
  K = ggml_permute(ctx, ggml_reshape_4d(ctx, contiguous(ctx, K), dh, H, T_kv, B), 0, 2, 1, 3);  // [dh, T_kv, H, B]
  V = ggml_permute(ctx, ggml_reshape_4d(ctx, contiguous(ctx, V), dh, H, T_kv, B), 0, 2, 1, 3);
  P = heads_apart ? ggml_reshape_4d(ctx, contiguous(ctx, P), dh, L, H, 1)
                  : ggml_permute(ctx, ggml_reshape_4d(ctx, contiguous(ctx, P), dh, H, L, 1), 0, 2, 1, 3);  // [dh, L, H, 1]
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  const bool masked = (o.att_mask_mode == 1 && o.att_mask != nullptr) || o.att_bias != nullptr;

  if (square && !windowed && !masked && packed_products_for_rows(T_q)) {
    // A long unmasked window: query blocks on the packed product, several times faster on the
    // CPU than the fused kernel and all in F32, whichever `flash` asks for.
    ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, V));                            // [T_kv, dh, H, B]
    ggml_tensor* out = rel_pos_attention_in_query_blocks(ctx, Qu, Qv, K, vt, P, scale);  // [dh, T_q, H, B]
    out = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)), d, T_q, B);
    ggml_set_name(out, "attn_heads");
    return residual != nullptr ? linear_add(ctx, w.out_w, out, w.out_b, residual) : linear(ctx, w.out_w, out, w.out_b);
  }

  ggml_tensor* bd = mul_mat_rows(ctx, P, Qv);  // [L, T_q, H, B]
  if (pad_left > 0) bd = ggml_concat(ctx, neg_inf_columns(ctx, pad_left, bd), bd, 0);
  if (pad_left < 0) bd = column_range(ctx, bd, -pad_left, bd->ne[0] + pad_left);
  if (pad_right > 0) bd = ggml_concat(ctx, bd, neg_inf_columns(ctx, pad_right, bd), 0);
  if (pad_right < 0) bd = column_range(ctx, bd, 0, bd->ne[0] + pad_right);
  bd = contiguous(ctx, bd);
  // S[i][j] = bd[i][T_q - 1 - i + j]: each row starts one column earlier.
  const auto shifted = [&](ggml_tensor* scores) {
    return ggml_view_4d(ctx, scores, T_kv, T_q, H, B, scores->nb[1] - scores->nb[0], scores->nb[2], scores->nb[3],
                        (T_q - 1) * scores->nb[0]);
  };
  const bool flash = o.flash_attn && square;
  ggml_tensor* S = nullptr;
  if (!flash || masked) {
    S = ggml_cont(ctx, shifted(bd));  // [T_kv, T_q, H, B]
    ggml_set_name(S, "attn_pos_scores");
    if (o.att_mask_mode == 1 && o.att_mask != nullptr) S = ggml_add(ctx, S, o.att_mask);
    if (o.att_bias != nullptr) S = ggml_add(ctx, S, o.att_bias);
  }

  ggml_tensor* out = nullptr;
  if (flash) {
    int32_t kv_type = o.flash_kv_type;
    if (kv_type == kFlashKvTypeAuto) kv_type = (w.k_w != nullptr && w.k_w->type == GGML_TYPE_F32) ? 0 : GGML_TYPE_F16;
    if (kv_type > 0 && kv_type < GGML_TYPE_COUNT) {
      K = ggml_cast(ctx, K, static_cast<ggml_type>(kv_type));
      V = ggml_cast(ctx, V, static_cast<ggml_type>(kv_type));
    }
    ggml_tensor* mask = nullptr;
    if (S != nullptr) {
      mask = ggml_cast(ctx, ggml_scale(ctx, S, scale), GGML_TYPE_F16);
    } else {
      // Without masks to add, the scores are scaled where they lie and the F16 mask is read
      // straight through the shifted view: the same values without an F32 copy of T_q x T_kv
      // scores per head, the largest tensor of a long input's graph.
      ggml_tensor* scaled = ggml_scale_inplace(ctx, bd, scale);
      mask = ggml_cast(ctx, shifted(scaled), GGML_TYPE_F16);
      ggml_set_name(mask, "attn_pos_mask");
    }
    out = ggml_flash_attn_ext(ctx, Qu, K, V, mask, scale, 0.0f, 0.0f);  // [dh, H, T_q, B]
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    out = ggml_reshape_3d(ctx, out, d, T_q, B);
  } else {
    ggml_tensor* kq = mul_mat_rows(ctx, K, Qu);  // [T_kv, T_q, H, B]
    kq = ggml_add(ctx, kq, S);
    kq = ggml_soft_max_ext(ctx, kq, nullptr, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, V));  // [T_kv, dh, H, B]
    out = mul_mat_rows(ctx, vt, kq);                           // [dh, T_q, H, B]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // [dh, H, T_q, B]
    out = ggml_reshape_3d(ctx, out, d, T_q, B);
  }
  ggml_set_name(out, "attn_heads");
  return residual != nullptr ? linear_add(ctx, w.out_w, out, w.out_b, residual) : linear(ctx, w.out_w, out, w.out_b);
}

ggml_tensor* conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerLayerWeights& w,
                             const ConformerLayerOptions& o, const StageHook* hook) {
  ggml_tensor* cur = conformer_feed_forward(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2,
                                            w.ff1_b2);
  call_hook(hook, "after_ff1", cur);

  ggml_tensor* h = layer_norm_1e5(ctx, cur, w.att_norm_w, w.att_norm_b);
  ggml_tensor* attn = nullptr;
  if (o.att_cache != nullptr && o.k_cache != nullptr && o.v_cache != nullptr) {
    ggml_tensor* k_all = concat_runs(ctx, o.k_cache, linear(ctx, w.k_w, h, w.k_b), 1);  // [d, C + T, B]
    ggml_tensor* v_all = concat_runs(ctx, o.v_cache, linear(ctx, w.v_w, h, w.v_b), 1);
    if (o.graph != nullptr) {
      copy_tail_frames(ctx, o.graph, k_all, o.k_cache_out, o.k_cache->ne[1], 1);
      copy_tail_frames(ctx, o.graph, v_all, o.v_cache_out, o.v_cache->ne[1], 1);
    }
    attn = rel_pos_mhsa(ctx, h, pos_emb, w, o, nullptr, k_all, v_all, cur);
  } else if (o.att_cache != nullptr) {
    ggml_tensor* kv = concat_runs(ctx, o.att_cache, h, 1);  // [d, C + T, B]
    if (o.graph != nullptr) {
      copy_tail_frames(ctx, o.graph, kv, o.att_cache_out, o.att_cache->ne[1], 1);
    }
    attn = rel_pos_mhsa(ctx, kv, pos_emb, w, o, h, nullptr, nullptr, cur);
  } else {
    attn = rel_pos_mhsa(ctx, h, pos_emb, w, o, nullptr, nullptr, nullptr, cur);
  }
  if (attn == nullptr) return nullptr;
  cur = attn;
  call_hook(hook, "after_attn", cur);

  cur = conformer_conv_module(ctx, layer_norm_1e5(ctx, cur, w.conv_norm_w, w.conv_norm_b), w, o, cur);
  call_hook(hook, "after_conv", cur);

  cur = conformer_feed_forward(ctx, cur, w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2);
  call_hook(hook, "after_ff2", cur);

  cur = layer_norm_1e5(ctx, cur, w.final_norm_w, w.final_norm_b);
  call_hook(hook, "out", cur);
  return cur;
}

void fill_rel_pos_table(std::vector<float>* out, int32_t n_pos, int32_t d_model, int32_t centre) {
  // -ln(10000): the sinusoids' wavelengths run geometrically from 2π to 10000 · 2π.
  constexpr float kNegLogMaxWavelength = -9.2103405f;
  out->assign(static_cast<size_t>(n_pos) * d_model, 0.0f);
  const int32_t half = d_model / 2;
  std::vector<float> inv_freq(static_cast<size_t>(half));
  for (int32_t k = 0; k < half; ++k) {
    inv_freq[static_cast<size_t>(k)] =
        std::exp(kNegLogMaxWavelength / static_cast<float>(d_model) * static_cast<float>(2 * k));
  }
  for (int32_t i = 0; i < n_pos; ++i) {
    const float pos = static_cast<float>(centre - i);
    float* row = out->data() + static_cast<size_t>(i) * d_model;
    for (int32_t k = 0; k < half; ++k) {
      row[2 * k] = std::sin(pos * inv_freq[static_cast<size_t>(k)]);
      row[2 * k + 1] = std::cos(pos * inv_freq[static_cast<size_t>(k)]);
    }
  }
}

}  // namespace transcribe
