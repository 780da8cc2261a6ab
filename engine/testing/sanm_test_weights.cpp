/*
 * Fills a test model with random encoder tensors, one layer at a time, through the TensorWriter it
 * is given. write_sanm_encoder calls write_sanm_layer for the first layer, the main stack and the
 * second stack in turn, and only the first takes d_input as its input width. Each tensor takes the
 * writer's next seed, so adding, dropping or moving a call changes the values of the tensors after
 * it.
 */
#include "engine/testing/sanm_test_weights.h"

#include <cstdio>

#include "engine/blocks/sanm_names.h"

namespace velto::engine_testing {
namespace {

// A result longer than 63 characters would be cut short by the buffer.
std::string layer_prefix(const char* pattern, uint32_t index) {
  char out[64];
  std::snprintf(out, sizeof out, pattern, static_cast<int>(index));
  return out;
}

}  // namespace

void write_sanm_layer(TensorWriter& w, const std::string& p, int64_t d_in, const SanmEncoderShape& s) {
  using namespace transcribe::sanm_names;
  const int64_t d = s.d_model, f = s.d_ff;
  // A row width the quantisation's blocks do not divide (the stacked features') is kept in F16, as
  // converters do.
  const ggml_type in_type = d_in % ggml_blck_size(s.matrix_type) == 0 ? s.matrix_type : GGML_TYPE_F16;
  w.around(p + kNormAttnWeight, d_in, 1.0f, 0.1f);
  w.random(p + kNormAttnBias, GGML_TYPE_F32, {d_in}, 0.1f);
  w.random(p + kAttnQkvWeight, in_type, {d_in, 3 * d}, 0.3f);
  w.random(p + kAttnQkvBias, GGML_TYPE_F32, {3 * d}, 0.1f);
  w.random(p + kAttnOutWeight, s.matrix_type, {d, d}, 0.3f);
  w.random(p + kAttnOutBias, GGML_TYPE_F32, {d}, 0.1f);
  w.random(p + kAttnFsmnWeight, GGML_TYPE_F32, {s.kernel, 1, d}, 0.3f);
  w.around(p + kNormFfnWeight, d, 1.0f, 0.1f);
  w.random(p + kNormFfnBias, GGML_TYPE_F32, {d}, 0.1f);
  w.random(p + kFfnFc1Weight, s.matrix_type, {d, f}, 0.3f);
  w.random(p + kFfnFc1Bias, GGML_TYPE_F32, {f}, 0.1f);
  w.random(p + kFfnFc2Weight, s.matrix_type, {f, d}, 0.3f);
  w.random(p + kFfnFc2Bias, GGML_TYPE_F32, {d}, 0.1f);
}

void write_sanm_encoder(TensorWriter& w, const SanmEncoderShape& s) {
  using namespace transcribe::sanm_names;
  const int64_t d = s.d_model;
  write_sanm_layer(w, kFirstLayer, s.d_input, s);
  // Adding 1 to i, not taking 1 from n_blocks, keeps an unsigned zero from wrapping round; with
  // n_blocks 4 the loop writes indices 0, 1 and 2.
  for (uint32_t i = 0; i + 1 < s.n_blocks; ++i) write_sanm_layer(w, layer_prefix(kMainLayer, i), d, s);
  w.around(kAfterNormWeight, d, 1.0f, 0.1f);
  w.random(kAfterNormBias, GGML_TYPE_F32, {d}, 0.1f);
  for (uint32_t i = 0; i < s.tp_blocks; ++i) write_sanm_layer(w, layer_prefix(kTpLayer, i), d, s);
  w.around(kTpNormWeight, d, 1.0f, 0.1f);
  w.random(kTpNormBias, GGML_TYPE_F32, {d}, 0.1f);
}

}  // namespace velto::engine_testing
