#include "engine/blocks/conv_helpers.h"

#include <algorithm>
#include <cstring>

#include "engine/blocks/gemv_f16.h"
#include "engine/blocks/gemv_f32.h"
#include "engine/blocks/gemv_q5_k.h"
#include "engine/blocks/gemv_q8_0.h"
#include "engine/blocks/packed_matmul.h"
#include "engine/blocks/row_kernels.h"
#include "engine/core/env.h"

namespace transcribe {

ggml_tensor* set_name_if(ggml_tensor* t, const char* name) {
  if (t != nullptr && name != nullptr) ggml_set_name(t, name);
  return t;
}

ggml_tensor* layer_norm_eps(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps) {
  if (ggml_tensor* fused = layer_norm_rows(ctx, x, weight, bias, eps)) return fused;
  ggml_tensor* cur = ggml_norm(ctx, x, eps);
  if (weight != nullptr) cur = ggml_mul(ctx, cur, weight);
  if (bias != nullptr) cur = ggml_add(ctx, cur, bias);
  return cur;
}

ggml_tensor* layer_norm_1e5(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  return layer_norm_eps(ctx, x, weight, bias, 1e-5f);
}

ggml_tensor* layer_norm_1e12(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  return layer_norm_eps(ctx, x, weight, bias, 1e-12f);
}

namespace {
// Input rows from which a linear layer widens its F16 weight for the product.
constexpr int64_t kLinearWidenRows = 32;
}  // namespace

ggml_tensor* mul_mat_f32acc(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
  ggml_tensor* r = ggml_mul_mat(ctx, a, b);
  if (a->type == GGML_TYPE_F16 || b->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(r, GGML_PREC_F32);
  return r;
}

bool packed_products_for_rows(int64_t rows) {
  return rows >= kLinearWidenRows && packed_matmul_supported() && !env_flag("TRANSCRIBE_NO_PACKED_MATMUL");
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
  ggml_tensor* cur = nullptr;
  if (x->type == GGML_TYPE_F32 && ggml_nrows(x) >= kLinearWidenRows) {
    // The packed kernel widens F16 weights panel by panel, so no F32 copy of the weight is made,
    // and adds a fitting bias as it stores the sums.
    if (packed_products_for_rows(ggml_nrows(x))) {
      const bool fused = b != nullptr && packed_bias_fits(w, b);
      cur = packed_linear(ctx, w, x, fused ? b : nullptr);
      if (cur != nullptr && fused) return cur;
    }
    // Against many input rows, F32 products beat F16 ones by far more than widening the weight
    // costs (the F16 path rounds every input to F16 and widens both sides again in each tile).
    if (cur == nullptr && w->type == GGML_TYPE_F16) w = ggml_cast(ctx, w, GGML_TYPE_F32);
  } else if (w->type == GGML_TYPE_F16 && !env_flag("TRANSCRIBE_NO_PACKED_MATMUL")) {
    // A decode step's few rows: the weight is streamed once, widened as it is read. A streaming
    // chunk's dozen or more rows go to the packed product where its AVX-512 tile beats that.
    const bool fused = b != nullptr && packed_bias_fits(w, b);
    cur = ggml_nrows(x) > gemv_preferred_rows() ? packed_linear(ctx, w, x, fused ? b : nullptr)
                                                : gemv_f16(ctx, w, x, fused ? b : nullptr);
    if (cur != nullptr && fused) return cur;
  } else if (w->type == GGML_TYPE_Q8_0 && ggml_nrows(x) <= kGemvQ8MaxRows && !env_flag("TRANSCRIBE_NO_PACKED_MATMUL")) {
    // A decode step's Q8_0 product: ggml's AVX2 byte dot products bound a core below the
    // memory's speed; the VNNI kernel gives the same sums.
    const bool fused = b != nullptr && packed_bias_fits(w, b);
    cur = gemv_q8_0(ctx, w, x, fused ? b : nullptr);
    if (cur != nullptr && fused) return cur;
  } else if (w->type == GGML_TYPE_Q5_K && ggml_nrows(x) <= kGemvQ5kMaxRows && !env_flag("TRANSCRIBE_NO_PACKED_MATMUL")) {
    // The same for Q5_K: ggml's kernel widens each weight to 16 bits first.
    const bool fused = b != nullptr && packed_bias_fits(w, b);
    cur = gemv_q5_k(ctx, w, x, fused ? b : nullptr);
    if (cur != nullptr && fused) return cur;
  } else if (w->type == GGML_TYPE_F32 && ggml_nrows(x) == 1 && !env_flag("TRANSCRIBE_NO_PACKED_MATMUL")) {
    // A decode step's F32 product (BF16 weights are widened at load): ggml's sums, two streams of
    // weights on one thread.
    const bool fused = b != nullptr && packed_bias_fits(w, b);
    cur = gemv_f32(ctx, w, x, fused ? b : nullptr);
    if (cur != nullptr && fused) return cur;
  }
  if (cur == nullptr) cur = mul_mat_f32acc(ctx, w, x);
  if (b != nullptr) cur = ggml_add(ctx, cur, b);
  return cur;
}

namespace {

// Whether linear() hands w · x to the packed product (a fitting bias joining it).
bool linear_is_packed(const ggml_tensor* w, const ggml_tensor* x) {
  if (x->type != GGML_TYPE_F32) return false;
  if (ggml_nrows(x) >= kLinearWidenRows) return packed_products_for_rows(ggml_nrows(x));
  return w->type == GGML_TYPE_F16 && ggml_nrows(x) > gemv_preferred_rows() && packed_matmul_supported() &&
         !env_flag("TRANSCRIBE_NO_PACKED_MATMUL");
}

}  // namespace

ggml_tensor* linear_add(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, ggml_tensor* residual,
                        float alpha) {
  if (linear_is_packed(w, x) && (b == nullptr || packed_bias_fits(w, b))) {
    if (ggml_tensor* cur = packed_linear_residual(ctx, w, x, b, residual, alpha)) return cur;
  }
  // A decode step's few rows, on the kernels linear() takes for them: one node fewer per residual,
  // and a step is hundreds of nodes that each end at a barrier.
  if (alpha == 1.0f && x->type == GGML_TYPE_F32 && ggml_nrows(x) < kLinearWidenRows &&
      (b == nullptr || packed_bias_fits(w, b)) && residual_fits(w, x, residual) &&
      !env_flag("TRANSCRIBE_NO_PACKED_MATMUL")) {
    ggml_tensor* cur = nullptr;
    if (w->type == GGML_TYPE_F16 && ggml_nrows(x) <= gemv_preferred_rows()) {
      cur = gemv_f16(ctx, w, x, b, residual);
    } else if (w->type == GGML_TYPE_Q8_0 && ggml_nrows(x) <= kGemvQ8MaxRows) {
      cur = gemv_q8_0(ctx, w, x, b, residual);
    } else if (w->type == GGML_TYPE_Q5_K && ggml_nrows(x) <= kGemvQ5kMaxRows) {
      cur = gemv_q5_k(ctx, w, x, b, residual);
    } else if (w->type == GGML_TYPE_F32 && ggml_nrows(x) == 1) {
      cur = gemv_f32(ctx, w, x, b, residual);
    }
    if (cur != nullptr) return cur;
  }
  ggml_tensor* cur = linear(ctx, w, x, b);
  return ggml_add(ctx, residual, alpha == 1.0f ? cur : ggml_scale(ctx, cur, alpha));
}

ggml_tensor* linear_silu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
  if (linear_is_packed(w, x) && (b == nullptr || packed_bias_fits(w, b))) {
    if (ggml_tensor* cur = packed_linear_silu(ctx, w, x, b)) return cur;
  }
  return ggml_silu(ctx, linear(ctx, w, x, b));
}

ggml_tensor* mul_mat_rows(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
  ggml_tensor* cur = nullptr;
  if (packed_products_for_rows(b->ne[1])) cur = packed_mul_mat(ctx, a, b);
  return cur != nullptr ? cur : mul_mat_f32acc(ctx, a, b);
}

ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t) {
  return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
}

ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int stride, int padding,
                           int dilation) {
  const int64_t K = weight->ne[0], c_in = weight->ne[1], c_out = weight->ne[2];
  x = contiguous(ctx, x);
  // On the packed kernel the columns stay F32 (ggml's F16 product would round every input to F16).
  const int64_t t_guess = x->ne[0] / std::max(stride, 1);
  const bool packed = packed_products_for_rows(std::min(c_out, t_guess * x->ne[2]));
  // [K * C_in, T_out, B]
  ggml_tensor* cols =
      ggml_im2col(ctx, weight, x, stride, 0, padding, 0, dilation, 0, false, packed ? GGML_TYPE_F32 : weight->type);
  const int64_t t_out = cols->ne[1], B = cols->ne[2];
  ggml_tensor* w2 = ggml_reshape_2d(ctx, contiguous(ctx, weight), K * c_in, c_out);
  if (B == 1) {
    ggml_tensor* cols2 = ggml_reshape_2d(ctx, cols, K * c_in, t_out);
    ggml_tensor* r = nullptr;
    if (packed) {
      // Output positions as the product's columns: each channel's row comes out contiguous.
      r = mul_mat_rows(ctx, cols2, w2->type == GGML_TYPE_F32 ? w2 : ggml_cast(ctx, w2, GGML_TYPE_F32));
    } else {
      r = mul_mat_f32acc(ctx, cols2, w2);  // [T_out, C_out]
    }
    return ggml_reshape_3d(ctx, r, t_out, c_out, 1);
  }
  ggml_tensor* cols2 = ggml_reshape_2d(ctx, cols, K * c_in, t_out * B);
  ggml_tensor* r = packed ? linear(ctx, w2, cols2, nullptr) : mul_mat_f32acc(ctx, w2, cols2);  // [C_out, T_out * B]
  r = ggml_reshape_3d(ctx, r, c_out, t_out, B);
  return ggml_cont(ctx, ggml_transpose(ctx, r));  // [T_out, C_out, B]
}

ggml_tensor* conv_depthwise_direct_f32(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int stride0,
                                       int stride1, int pad0, int pad1, int dil0, int dil1) {
  ggml_tensor* w = weight->type == GGML_TYPE_F32 ? weight : ggml_cast(ctx, weight, GGML_TYPE_F32);
  return ggml_conv_2d_dw_direct(ctx, w, contiguous(ctx, x), stride0, stride1, pad0, pad1, dil0, dil1);
}

ggml_tensor* depthwise_conv_channels_last(ggml_context* ctx, ggml_tensor* x, ggml_tensor* dw_w, int pad) {
  x = contiguous(ctx, x);
  const int64_t d = x->ne[0], T = x->ne[1], B = x->ne[2], K = dw_w->ne[0];
  ggml_tensor* w = dw_w->type == GGML_TYPE_F32 ? dw_w : ggml_cast(ctx, dw_w, GGML_TYPE_F32);
  // [K, d] -> [d, K]: the kernel's taps with channels contiguous, as the channels-last kernel reads them.
  w = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, w, K, d)));
  const size_t f = sizeof(float);
  ggml_tensor* w4 = ggml_view_4d(ctx, w, 1, K, 1, d, d * f, f, f, 0);  // [KW=1, KH=K, 1, C]
  // [W=1, H=T, C=d, B]. The width stride is never stepped (W = 1); it only has to lie between the
  // channel and frame strides for ggml to see a channels-last layout.
  ggml_tensor* x4 = ggml_view_4d(ctx, x, 1, T, d, B, d * f, f, x->nb[2], 0);
  x4->nb[0] = 2 * f;
  ggml_tensor* r = ggml_conv_2d_dw_direct(ctx, w4, x4, 1, 1, 0, pad, 1, 1);  // channels-last [1, T, d, B]
  return ggml_view_3d(ctx, r, d, r->ne[1], B, r->nb[1], r->ne[1] * r->nb[1], 0);
}

ggml_tensor* conv2d_im2col_f32(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int stride0, int stride1,
                               int pad0, int pad1) {
  // [KW·KH·C_in, W_out, H_out, B]
  ggml_tensor* cols =
      ggml_im2col(ctx, weight, contiguous(ctx, x), stride0, stride1, pad0, pad1, 1, 1, true, GGML_TYPE_F32);
  const int64_t K = cols->ne[0], w_out = cols->ne[1], h_out = cols->ne[2], B = cols->ne[3], c_out = weight->ne[3];
  ggml_tensor* kernel = ggml_reshape_2d(ctx, contiguous(ctx, weight), K, c_out);
  if (kernel->type != GGML_TYPE_F32) kernel = ggml_cast(ctx, kernel, GGML_TYPE_F32);
  // The output positions are the product's columns, so each channel's plane comes out contiguous.
  ggml_tensor* r = mul_mat_rows(ctx, ggml_reshape_2d(ctx, cols, K, w_out * h_out * B), kernel);  // [W'·H'·B, C_out]
  if (B == 1) return ggml_reshape_4d(ctx, r, w_out, h_out, c_out, 1);
  r = ggml_reshape_4d(ctx, r, w_out, h_out, B, c_out);
  return ggml_cont(ctx, ggml_permute(ctx, r, 0, 1, 3, 2));
}

ggml_tensor* conv1d_depthwise(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int stride, int padding,
                              int dilation) {
  const int64_t K = weight->ne[0], C = weight->ne[2];
  x = contiguous(ctx, x);
  const int64_t T = x->ne[0], B = x->ne[2];
  if (B < 2) {
    // Channels become the im2col batch: [K, T_out, C] against [K, 1, C].
    ggml_tensor* xb = ggml_reshape_4d(ctx, x, T, 1, C, 1);
    ggml_tensor* cols = ggml_im2col(ctx, weight, xb, stride, 0, padding, 0, dilation, 0, false, weight->type);
    ggml_tensor* r = mul_mat_f32acc(ctx, cols, weight);  // [T_out, 1, C]
    return ggml_reshape_3d(ctx, r, r->ne[0], C, 1);
  }
  ggml_tensor* w4 = ggml_reshape_4d(ctx, contiguous(ctx, weight), K, 1, 1, C);
  ggml_tensor* x4 = ggml_reshape_4d(ctx, x, T, 1, C, B);
  ggml_tensor* r = conv_depthwise_direct_f32(ctx, w4, x4, stride, 1, padding, 0, dilation, 1);  // [T_out, 1, C, B]
  return ggml_reshape_3d(ctx, contiguous(ctx, r), r->ne[0], C, B);
}

ggml_tensor* channel_scale_shift(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
  ggml_tensor* cur = x;
  if (scale != nullptr) cur = ggml_mul(ctx, cur, ggml_reshape_4d(ctx, scale, 1, ggml_nelements(scale), 1, 1));
  if (shift != nullptr) cur = ggml_add(ctx, cur, ggml_reshape_4d(ctx, shift, 1, ggml_nelements(shift), 1, 1));
  return cur;
}

bool env_switch(const char* force_var, const char* disable_var, bool default_value) {
  if (env_flag(force_var)) return true;
  if (env_flag(disable_var)) return false;
  return default_value;
}

bool use_direct_pointwise_conv(const char* device_name) {
  if (env_flag("TRANSCRIBE_CONV_DIRECT_PW")) return true;
  if (env_flag("TRANSCRIBE_CONV_NO_DIRECT_PW")) return false;
  return device_name == nullptr || std::strstr(device_name, "Vulkan") == nullptr;
}

}  // namespace transcribe
