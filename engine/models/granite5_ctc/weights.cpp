/*
 * Fills the weight handles by looking up each tensor by name together with the shape the
 * hyperparameters imply. bind_weights takes the model-wide tensors and sizes the block list, then
 * bind_block handles one layer and calls bind_feed_forward for its two feed-forward modules.
 * Single lookups are not checked; the binder remembers a failure and is asked once at the end. The
 * handles are plain pointers to tensors that belong to the ggml context, so they are valid only as
 * long as it lives.
 */
#include "engine/models/granite5_ctc/weights.h"

#include <string>

#include "engine/core/weights.h"
#include "engine/models/granite5_ctc/names.h"

namespace transcribe::granite5_ctc {
namespace {

// Both feed-forward modules of a block have the same shapes and differ only in tensor names, so
// the names come in as suffixes to the block prefix p.
void bind_feed_forward(WeightBinder& b, const std::string& p, const char* norm_w, const char* norm_b,
                       const char* w1, const char* b1, const char* w2, const char* b2, const Granite5CtcHParams& hp,
                       Granite5CtcFeedForward* f) {
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix;
  const int64_t h = hp.hidden, n = hp.intermediate;
  b.bind(&f->norm_w, V, {h}, (p + norm_w).c_str());
  b.bind(&f->norm_b, V, {h}, (p + norm_b).c_str());
  // Shapes follow ggml's order, input width first: w1 widens h to n and w2 brings n back to h.
  b.bind(&f->w1, M, {h, n}, (p + w1).c_str());
  b.bind(&f->b1, V, {n}, (p + b1).c_str());
  b.bind(&f->w2, M, {n, h}, (p + w2).c_str());
  b.bind(&f->b2, V, {h}, (p + b2).c_str());
}

void bind_block(WeightBinder& b, int index, const Granite5CtcHParams& hp, Granite5CtcBlockWeights* l) {
  using namespace names;
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix, C = TensorKind::conv;
  // qk, the width over all heads, need not equal h, which is why out_w maps qk back to h.
  const int64_t h = hp.hidden, qk = static_cast<int64_t>(hp.n_heads) * hp.head_dim, ch = hp.conv_channels();
  const std::string p = indexed(kBlock, index);
  auto name = [&p](const char* suffix) { return p + suffix; };
  bind_feed_forward(b, p, kNormFf1Weight, kNormFf1Bias, kFf1Linear1Weight, kFf1Linear1Bias, kFf1Linear2Weight,
                    kFf1Linear2Bias, hp, &l->ff1);
  b.bind(&l->attn.norm_w, V, {h}, name(kNormAttnWeight).c_str());
  b.bind(&l->attn.norm_b, V, {h}, name(kNormAttnBias).c_str());
  b.bind(&l->attn.q_w, M, {h, qk}, name(kAttnQWeight).c_str());
  // Keys and values share one matrix, hence twice the query width: 8 heads of 16 make qk 128 and
  // 256 outputs here.
  b.bind(&l->attn.kv_w, M, {h, 2 * qk}, name(kAttnKvWeight).c_str());
  b.bind(&l->attn.out_w, M, {qk, h}, name(kAttnOutWeight).c_str());
  b.bind(&l->attn.out_b, V, {h}, name(kAttnOutBias).c_str());
  // One row for each relative distance from -max_pos_emb to +max_pos_emb, zero included: a limit
  // of 4 gives 9 rows. Widening before the doubling keeps the product out of 32-bit range.
  b.bind(&l->attn.rel_table, M, {hp.head_dim, 2 * int64_t{hp.max_pos_emb} + 1}, name(kAttnRelPosEmb).c_str());
  b.bind(&l->norm_conv_w, V, {h}, name(kNormConvWeight).c_str());
  b.bind(&l->norm_conv_b, V, {h}, name(kNormConvBias).c_str());
  // Gives twice the channels that the depthwise kernel and batch norm below are sized for.
  b.bind(&l->pw1_w, M, {h, 2 * ch}, name(kConvPointwise1Weight).c_str());
  b.bind(&l->pw1_b, V, {2 * ch}, name(kConvPointwise1Bias).c_str());
  b.bind(&l->dw_w, C, {hp.conv_kernel_size, 1, ch}, name(kConvDepthwiseWeight).c_str());
  b.bind(&l->bn.weight, V, {ch}, name(kConvBnWeight).c_str());
  b.bind(&l->bn.bias, V, {ch}, name(kConvBnBias).c_str());
  b.bind(&l->bn.running_mean, V, {ch}, name(kConvBnMean).c_str());
  b.bind(&l->bn.running_var, V, {ch}, name(kConvBnVar).c_str());
  b.bind(&l->pw2_w, M, {ch, h}, name(kConvPointwise2Weight).c_str());
  b.bind(&l->pw2_b, V, {h}, name(kConvPointwise2Bias).c_str());
  bind_feed_forward(b, p, kNormFf2Weight, kNormFf2Bias, kFf2Linear1Weight, kFf2Linear1Bias, kFf2Linear2Weight,
                    kFf2Linear2Bias, hp, &l->ff2);
  b.bind(&l->norm_out_w, V, {h}, name(kNormOutWeight).c_str());
  b.bind(&l->norm_out_b, V, {h}, name(kNormOutBias).c_str());
}

}  // namespace

transcribe_status bind_weights(ggml_context* ctx, const Granite5CtcHParams& hp, Granite5CtcWeights* w) {
  using namespace names;
  if (ctx == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  WeightBinder b(ctx, kLabel);
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix;
  const int64_t h = hp.hidden, o = hp.output_dim;
  b.bind(&w->input_w, M, {hp.input_dim, h}, kInputLinearWeight);
  b.bind(&w->input_b, V, {h}, kInputLinearBias);
  b.bind(&w->ctc_w, M, {h, o}, kCtcProjWeight);
  b.bind(&w->ctc_b, V, {o}, kCtcProjBias);
  // The reverse shape of ctc_w: it maps the CTC classes back to the hidden width.
  b.bind(&w->bypass_w, M, {o, h}, kCtcBypassWeight);
  b.bind(&w->bypass_b, V, {h}, kCtcBypassBias);
  // The list gets its full size before any block is bound, since the loop passes pointers into it
  // and growing it later would move the elements. It also clears handles from an earlier call.
  w->blocks.assign(static_cast<size_t>(hp.n_layers), Granite5CtcBlockWeights{});
  for (int i = 0; i < hp.n_layers; ++i) bind_block(b, i, hp, &w->blocks[static_cast<size_t>(i)]);
  // A real FFT of n_fft points has n_fft / 2 + 1 bins, so 512 points need 257 values for each mel
  // band.
  b.bind(&w->mel_filterbank, V, {hp.n_fft / 2 + 1, hp.num_mels}, kMelFilterbank);
  b.bind(&w->window, V, {hp.win_length}, kWindow);
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

}  // namespace transcribe::granite5_ctc
