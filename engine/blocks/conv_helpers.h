#pragma once
// Small graph helpers shared by the encoder blocks: normalisation, linear layers and the 1-D and
// depthwise convolutions, each in the kernel flavour the device handles best.
//
// Shapes are [ne0, ne1, ne2, ne3], ne0 contiguous. Every helper only adds nodes to `ctx`.

#include <ggml.h>

namespace transcribe {

// Which convolution kernels a family's graphs use (see use_direct_pointwise_conv, env_switch).
struct ConvImplFlags {
  bool pointwise_direct = true;              // 1x1 convolutions of the conv module as plain products
  bool conv2d_direct = true;                 // first subsampling convolution with the direct 2-D kernel
  bool depthwise_direct = true;              // conv module depthwise with the direct kernel
  bool subsampling_depthwise_direct = true;  // subsampling depthwise with the direct kernel
  bool causal_subsampling = false;           // explicit causal padding in the subsampling
  // Longer inputs run the (non-causal, unmasked) subsampling in pieces of this many output
  // frames: its first stage is 8x the encoder's width per frame, so in one piece it alone would
  // set the compute buffer of a long run. 0: in one piece.
  int32_t subsampling_piece_frames = 64;
};

// Names the tensor when it is non-null; returns it.
ggml_tensor* set_name_if(ggml_tensor* t, const char* name);

// Normalisation over ne0 with eps 1e-5 (1e-12), times weight, plus bias; weight and bias may be
// null (no scaling, no shift).
ggml_tensor* layer_norm_1e5(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);
ggml_tensor* layer_norm_1e12(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);
ggml_tensor* layer_norm_eps(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps);

// W · x (+ b). W is [in, out], x [in, ...]; F16 weights accumulate in F32 (many rows on the packed
// product, a decode step's few on gemv_f16).
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b);

// residual + alpha · linear(w, x, b), a residual connection: on the packed product and on a decode
// step's few-row kernels the add is made as the sums are stored (the same values as the separate
// nodes), else it is added after.
ggml_tensor* linear_add(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, ggml_tensor* residual,
                        float alpha = 1.0f);

// silu(linear(w, x, b)): on the packed product the activation is applied as the sums are stored.
ggml_tensor* linear_silu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b);

// Whether products against `rows` input rows per batch run on the packed kernel (see linear and
// mul_mat_rows): this CPU has it, TRANSCRIBE_NO_PACKED_MATMUL is unset and there are enough rows.
bool packed_products_for_rows(int64_t rows);

// ggml_mul_mat(a, b) (a's batches broadcast over b's), on the packed F32 kernel when b has many
// rows per batch and the operands suit it (see packed_mul_mat); the result is contiguous.
ggml_tensor* mul_mat_rows(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);

// `t` itself when its data are contiguous, else a contiguous copy.
ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t);

// Matrix product that asks for F32 accumulation when either side is F16.
ggml_tensor* mul_mat_f32acc(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);

// weight [K, C_in, C_out], x [T, C_in, B] -> [T_out, C_out, B] (contiguous).
ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int stride, int padding,
                           int dilation);

// weight [K, 1, C], x [T, C, B] -> [T_out, C, B].
ggml_tensor* conv1d_depthwise(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int stride, int padding,
                              int dilation);

// The direct depthwise kernel with the weight converted to F32. weight [KW, KH, 1, C],
// x [W, H, C, B] -> [W_out, H_out, C, B].
ggml_tensor* conv_depthwise_direct_f32(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int stride0,
                                       int stride1, int pad0, int pad1, int dil0, int dil1);

// Depthwise convolution over time of x [d, T, B] (channels innermost) with `pad` zero frames on
// each side, kept in that layout: ggml's channels-last kernel reads time as its image height, so
// no transposes are needed around it, it runs vectorised over channels and its rows (frames)
// split across threads. dw_w [K, 1, d] -> [d, T + 2 pad - K + 1, B] (a view). Needs T > 1, d > 2.
ggml_tensor* depthwise_conv_channels_last(ggml_context* ctx, ggml_tensor* x, ggml_tensor* dw_w, int pad);

// A 2-D convolution as im2col in F32 and one product on the packed kernel (mul_mat_rows), the
// kernel widened to F32: neither the input nor the sums pass through F16, unlike ggml_conv_2d,
// and it runs at the product's speed, unlike ggml_conv_2d_direct. weight [KW, KH, C_in, C_out],
// x [W, H, C_in, B] -> [W_out, H_out, C_out, B] (contiguous).
ggml_tensor* conv2d_im2col_f32(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int stride0, int stride1,
                               int pad0, int pad1);

// x · scale + shift with scale and shift [C] applied per channel on ne1.
ggml_tensor* channel_scale_shift(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift);

// True when `force_var` is set (env_flag); else `default_value`, forced off by `disable_var`.
bool env_switch(const char* force_var, const char* disable_var, bool default_value);

// Pointwise convolutions as plain products: forced on by TRANSCRIBE_CONV_DIRECT_PW, off by
// TRANSCRIBE_CONV_NO_DIRECT_PW, otherwise on unless the device name contains "Vulkan".
bool use_direct_pointwise_conv(const char* device_name);

}  // namespace transcribe
