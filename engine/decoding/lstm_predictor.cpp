#include "engine/decoding/lstm_predictor.h"

#include <cmath>

namespace transcribe {

void init_predictor_state(PredictorState* state, int32_t n_layers, int32_t H) {
  state->h.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(H), 0.0f));
  state->c.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(H), 0.0f));
}

void matvec(const std::vector<float>& w, const float* x, int32_t rows, int32_t cols, const float* b, float* y) {
  for (int32_t r = 0; r < rows; ++r) {
    const float* row = w.data() + static_cast<size_t>(r) * cols;
    float acc = 0.0f;
    for (int32_t c = 0; c < cols; ++c) acc += row[c] * x[c];
    y[r] = acc + (b != nullptr ? b[r] : 0.0f);
  }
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
