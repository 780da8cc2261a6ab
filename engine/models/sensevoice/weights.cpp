#include "engine/models/sensevoice/weights.h"

#include <string>

#include "engine/core/log.h"
#include "engine/core/weights.h"
#include "engine/models/sensevoice/names.h"

namespace transcribe::sensevoice {
namespace {

void bind_sanm_layer(WeightBinder& b, const std::string& prefix, int64_t d_in, const SenseVoiceHParams& hp,
                     SanmLayerWeights* l) {
  using namespace names;
  const int64_t d = hp.d_model, f = hp.d_ff;
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix, C = TensorKind::conv;
  b.bind(&l->norm1_w, V, {d_in}, (prefix + kNormAttnWeight).c_str());
  b.bind(&l->norm1_b, V, {d_in}, (prefix + kNormAttnBias).c_str());
  b.bind(&l->qkv_w, M, {d_in, 3 * d}, (prefix + kAttnQkvWeight).c_str());
  b.bind(&l->qkv_b, V, {3 * d}, (prefix + kAttnQkvBias).c_str());
  b.bind(&l->out_w, M, {d, d}, (prefix + kAttnOutWeight).c_str());
  b.bind(&l->out_b, V, {d}, (prefix + kAttnOutBias).c_str());
  b.bind(&l->fsmn_w, C, {hp.kernel_size, 1, d}, (prefix + kAttnFsmnWeight).c_str());
  b.bind(&l->norm2_w, V, {d}, (prefix + kNormFfnWeight).c_str());
  b.bind(&l->norm2_b, V, {d}, (prefix + kNormFfnBias).c_str());
  b.bind(&l->ffn_w1, M, {d, f}, (prefix + kFfnFc1Weight).c_str());
  b.bind(&l->ffn_b1, V, {f}, (prefix + kFfnFc1Bias).c_str());
  b.bind(&l->ffn_w2, M, {f, d}, (prefix + kFfnFc2Weight).c_str());
  b.bind(&l->ffn_b2, V, {d}, (prefix + kFfnFc2Bias).c_str());
}

}  // namespace

transcribe_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHParams& hp, SenseVoiceWeights* w) {
  using namespace names;
  if (ctx == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (hp.vocab_size <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                   hp.vocab_size);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  WeightBinder b(ctx, kArchitecture);
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix;
  const int64_t d = hp.d_model, di = hp.d_input;
  b.bind(&w->cmvn_shift, V, {di}, kCmvnShift);
  b.bind(&w->cmvn_scale, V, {di}, kCmvnScale);
  b.bind(&w->embed, V, {di, kPrefixRows}, kEmbedWeight);
  bind_sanm_layer(b, kFirstLayer, di, hp, &w->first);
  w->main.assign(static_cast<size_t>(hp.n_blocks - 1), SanmLayerWeights{});
  for (int i = 0; i < hp.n_blocks - 1; ++i) bind_sanm_layer(b, indexed(kMainLayer, i), d, hp, &w->main[size_t(i)]);
  b.bind(&w->after_norm_w, V, {d}, kAfterNormWeight);
  b.bind(&w->after_norm_b, V, {d}, kAfterNormBias);
  w->tp.assign(static_cast<size_t>(hp.tp_blocks), SanmLayerWeights{});
  for (int i = 0; i < hp.tp_blocks; ++i) bind_sanm_layer(b, indexed(kTpLayer, i), d, hp, &w->tp[size_t(i)]);
  b.bind(&w->tp_norm_w, V, {d}, kTpNormWeight);
  b.bind(&w->tp_norm_b, V, {d}, kTpNormBias);
  b.bind(&w->ctc_w, M, {d, hp.vocab_size}, kCtcWeight);
  b.bind(&w->ctc_b, V, {hp.vocab_size}, kCtcBias);
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

}  // namespace transcribe::sensevoice
