/*
 * Ties the fields of the encoder's weight records to tensor names and expected shapes through the
 * binder. The encoder function sizes the two layer vectors from the block counts, formats a prefix
 * for each layer and lets the layer function append the suffixes. Results are not checked here, so
 * the caller has to ask the binder afterwards.
 */
#include "engine/blocks/sanm_weights.h"

#include <cstdio>

#include "engine/blocks/sanm_names.h"

namespace transcribe {

void bind_sanm_layer(WeightBinder& b, const std::string& prefix, int64_t d_in, const SanmEncoderShape& s,
                     SanmLayerWeights* l) {
  using namespace sanm_names;
  const int64_t d = s.d_model, f = s.d_ff;
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix, C = TensorKind::conv;
  // Only this norm and the input side of the qkv matrix use d_in; from the attention output on,
  // the layer is d wide.
  b.bind(&l->norm1_w, V, {d_in}, (prefix + kNormAttnWeight).c_str());
  b.bind(&l->norm1_b, V, {d_in}, (prefix + kNormAttnBias).c_str());
  b.bind(&l->qkv_w, M, {d_in, 3 * d}, (prefix + kAttnQkvWeight).c_str());
  b.bind(&l->qkv_b, V, {3 * d}, (prefix + kAttnQkvBias).c_str());
  b.bind(&l->out_w, M, {d, d}, (prefix + kAttnOutWeight).c_str());
  b.bind(&l->out_b, V, {d}, (prefix + kAttnOutBias).c_str());
  b.bind(&l->fsmn_w, C, {s.kernel, 1, d}, (prefix + kAttnFsmnWeight).c_str());
  b.bind(&l->norm2_w, V, {d}, (prefix + kNormFfnWeight).c_str());
  b.bind(&l->norm2_b, V, {d}, (prefix + kNormFfnBias).c_str());
  b.bind(&l->ffn_w1, M, {d, f}, (prefix + kFfnFc1Weight).c_str());
  b.bind(&l->ffn_b1, V, {f}, (prefix + kFfnFc1Bias).c_str());
  b.bind(&l->ffn_w2, M, {f, d}, (prefix + kFfnFc2Weight).c_str());
  b.bind(&l->ffn_b2, V, {d}, (prefix + kFfnFc2Bias).c_str());
}

void bind_sanm_encoder(WeightBinder& b, const SanmEncoderShape& s, SanmEncoderWeights* w) {
  using namespace sanm_names;
  const TensorKind V = TensorKind::vector;
  const int64_t d = s.d_model;
  char prefix[64];
  bind_sanm_layer(b, kFirstLayer, s.d_input, s, &w->first);
  // The first layer counts as a block, so n_blocks 50 gives 49 entries, and 0 or 1 gives none
  // instead of a negative count cast to a huge size. Sizing comes before binding because the
  // binder receives addresses of the elements, which a later resize could move.
  w->main.assign(static_cast<size_t>(s.n_blocks > 1 ? s.n_blocks - 1 : 0), SanmLayerWeights{});
  for (size_t i = 0; i < w->main.size(); ++i) {
    std::snprintf(prefix, sizeof prefix, kMainLayer, static_cast<int>(i));
    bind_sanm_layer(b, prefix, d, s, &w->main[i]);
  }
  b.bind(&w->after_norm_w, V, {d}, kAfterNormWeight);
  b.bind(&w->after_norm_b, V, {d}, kAfterNormBias);
  w->tp.assign(static_cast<size_t>(s.tp_blocks > 0 ? s.tp_blocks : 0), SanmLayerWeights{});
  for (size_t i = 0; i < w->tp.size(); ++i) {
    std::snprintf(prefix, sizeof prefix, kTpLayer, static_cast<int>(i));
    bind_sanm_layer(b, prefix, d, s, &w->tp[i]);
  }
  b.bind(&w->tp_norm_w, V, {d}, kTpNormWeight);
  b.bind(&w->tp_norm_b, V, {d}, kTpNormBias);
}

}  // namespace transcribe
