/*
 * Generates the weights of a test encoder through a TensorWriter: the two convolutions, the
 * position table and the final norm, then the attention and feed-forward tensors of each layer.
 * Names come from the caller's table, whose per-layer entries are patterns completed with the
 * layer index. Random tensors pass through one helper that shrinks wide matrices.
 */
#include "engine/testing/window_encoder_test_weights.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace velto::engine_testing {
namespace {

// The pattern is a printf format and must hold exactly one int conversion; the buffer has room for
// 95 characters.
std::string layer_name(const char* pattern, int index) {
  char out[96];
  std::snprintf(out, sizeof out, pattern, index);
  return out;
}

}  // namespace

// A sum of n independent terms spreads with sqrt(n), so this holds wide rows at the spread of 32
// inputs: a fan-in of 128 gives sqrt(32 / 128) = 0.5.
float fan_in_scale(int64_t fan_in) { return fan_in > 32 ? std::sqrt(32.0f / static_cast<float>(fan_in)) : 1.0f; }

void write_fan_scaled(TensorWriter& w, const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                      float scale) {
  // ne[0] is the input width. Biases and the three-dimensional kernels keep their scale, while the
  // position table, being two-dimensional, is cut by D.
  if (ne.size() == 2) scale *= fan_in_scale(ne[0]);
  w.random(name, type, ne, scale);
}

void write_window_encoder(TensorWriter& w, const transcribe::WindowEncoderTensorNames& n,
                          const WindowEncoderTestShape& s) {
  const int64_t D = s.d_model, F = s.d_ffn, M = s.n_mels, P = s.max_positions;
  const ggml_type mt = s.matrix_type;
  write_fan_scaled(w, n.conv0_w, GGML_TYPE_F32, {3, M, D}, 0.3f);
  write_fan_scaled(w, n.conv0_b, GGML_TYPE_F32, {D}, 0.1f);
  write_fan_scaled(w, n.conv1_w, GGML_TYPE_F32, {3, D, D}, 0.2f);
  write_fan_scaled(w, n.conv1_b, GGML_TYPE_F32, {D}, 0.1f);
  write_fan_scaled(w, n.pos_emb, GGML_TYPE_F32, {D, P}, 0.5f);
  w.around(n.final_norm_w, D);
  write_fan_scaled(w, n.final_norm_b, GGML_TYPE_F32, {D}, 0.1f);
  for (int il = 0; il < static_cast<int>(s.n_layers); ++il) {
    w.around(layer_name(n.norm_attn_w, il), D);
    write_fan_scaled(w, layer_name(n.norm_attn_b, il), GGML_TYPE_F32, {D}, 0.1f);
    write_fan_scaled(w, layer_name(n.q_w, il), mt, {D, D}, 0.3f);
    write_fan_scaled(w, layer_name(n.q_b, il), GGML_TYPE_F32, {D}, 0.1f);
    // The key projection has a weight but no bias, unlike query, value and output.
    write_fan_scaled(w, layer_name(n.k_w, il), mt, {D, D}, 0.3f);
    write_fan_scaled(w, layer_name(n.v_w, il), mt, {D, D}, 0.3f);
    write_fan_scaled(w, layer_name(n.v_b, il), GGML_TYPE_F32, {D}, 0.1f);
    write_fan_scaled(w, layer_name(n.out_w, il), mt, {D, D}, 0.3f);
    write_fan_scaled(w, layer_name(n.out_b, il), GGML_TYPE_F32, {D}, 0.1f);
    w.around(layer_name(n.norm_ffn_w, il), D);
    write_fan_scaled(w, layer_name(n.norm_ffn_b, il), GGML_TYPE_F32, {D}, 0.1f);
    // The two matrices differ in fan-in: with D = 64 and F = 256, fc1 gets about 0.21 and fc2
    // about 0.11.
    write_fan_scaled(w, layer_name(n.fc1_w, il), mt, {D, F}, 0.3f);
    write_fan_scaled(w, layer_name(n.fc1_b, il), GGML_TYPE_F32, {F}, 0.1f);
    write_fan_scaled(w, layer_name(n.fc2_w, il), mt, {F, D}, 0.3f);
    write_fan_scaled(w, layer_name(n.fc2_b, il), GGML_TYPE_F32, {D}, 0.1f);
  }
}

}  // namespace velto::engine_testing
