#include "engine/decoding/lstm_predictor.h"

#include <cmath>
#include <cstddef>

namespace transcribe {

namespace {

// The decoder's steps are bound by reading the weights: four rows share each load of x, and each
// row sums in eight independent lanes so the loop vectorises (a single running sum cannot be
// reordered by the compiler). The x86-64-v3 clone adds AVX2 and FMA where the processor has them.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void lstm_matvec_rows(const float* w, const float* x, int32_t rows, int32_t cols, const float* b, float* y) {
  constexpr int kLanes = 8;
  const int32_t vec_cols = cols - cols % kLanes;
  int32_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float* w0 = w + static_cast<size_t>(r) * cols;
    const float* w1 = w0 + cols;
    const float* w2 = w1 + cols;
    const float* w3 = w2 + cols;
    float a0[kLanes] = {}, a1[kLanes] = {}, a2[kLanes] = {}, a3[kLanes] = {};
    for (int32_t c = 0; c < vec_cols; c += kLanes) {
      for (int l = 0; l < kLanes; ++l) {
        const float xv = x[c + l];
        a0[l] += w0[c + l] * xv;
        a1[l] += w1[c + l] * xv;
        a2[l] += w2[c + l] * xv;
        a3[l] += w3[c + l] * xv;
      }
    }
    float s[4] = {};
    for (int l = 0; l < kLanes; ++l) {
      s[0] += a0[l];
      s[1] += a1[l];
      s[2] += a2[l];
      s[3] += a3[l];
    }
    for (int32_t c = vec_cols; c < cols; ++c) {
      s[0] += w0[c] * x[c];
      s[1] += w1[c] * x[c];
      s[2] += w2[c] * x[c];
      s[3] += w3[c] * x[c];
    }
    for (int k = 0; k < 4; ++k) y[r + k] = s[k] + (b != nullptr ? b[r + k] : 0.0f);
  }
  for (; r < rows; ++r) {
    const float* row = w + static_cast<size_t>(r) * cols;
    float a[kLanes] = {};
    for (int32_t c = 0; c < vec_cols; c += kLanes) {
      for (int l = 0; l < kLanes; ++l) a[l] += row[c + l] * x[c + l];
    }
    float s = 0.0f;
    for (int l = 0; l < kLanes; ++l) s += a[l];
    for (int32_t c = vec_cols; c < cols; ++c) s += row[c] * x[c];
    y[r] = s + (b != nullptr ? b[r] : 0.0f);
  }
}

}  // namespace

void init_predictor_state(PredictorState* state, int32_t n_layers, int32_t H) {
  state->h.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(H), 0.0f));
  state->c.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(H), 0.0f));
}

void matvec(const std::vector<float>& w, const float* x, int32_t rows, int32_t cols, const float* b, float* y) {
  lstm_matvec_rows(w.data(), x, rows, cols, b, y);
}

float sigmoidf(float x) { return 1.0f / (1.0f + std::exp(-x)); }

void lstm_stack_step(const std::vector<LstmLayer>& layers, int32_t H, const PredictorState& in, std::vector<float>* x,
                     PredictorState* out, LstmScratch* scratch) {
  const auto gates = static_cast<size_t>(4 * H);
  scratch->z.resize(gates);
  scratch->zh.resize(gates);
  const float* z = scratch->z.data();
  const float* zh = scratch->zh.data();
  for (size_t l = 0; l < layers.size(); ++l) {
    const LstmLayer& L = layers[l];
    matvec(L.wx, x->data(), 4 * H, H, L.bias.data(), scratch->z.data());
    matvec(L.wh, in.h[l].data(), 4 * H, H, nullptr, scratch->zh.data());
    std::vector<float>& h_out = out->h[l];
    std::vector<float>& c_out = out->c[l];
    for (int32_t k = 0; k < H; ++k) {
      const float gi = sigmoidf(z[k] + zh[k]);
      const float gf = sigmoidf(z[H + k] + zh[H + k]);
      const float gg = std::tanh(z[2 * H + k] + zh[2 * H + k]);
      const float go = sigmoidf(z[3 * H + k] + zh[3 * H + k]);
      const float c = gf * in.c[l][static_cast<size_t>(k)] + gi * gg;
      c_out[static_cast<size_t>(k)] = c;
      h_out[static_cast<size_t>(k)] = go * std::tanh(c);
    }
    *x = h_out;
  }
}

}  // namespace transcribe
