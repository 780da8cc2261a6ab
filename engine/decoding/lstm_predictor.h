#pragma once
// The prediction network of a transducer head as a host loop: a stack of LSTM layers over F32
// copies of the weights, small enough per step that a graph would cost more than it saves. A
// step is bound by reading the weights, so the products of a large head split their rows over
// the session's threads; each row's sum is the same whatever the split.

#include <cstdint>
#include <vector>

namespace transcribe {

// Per layer an h and a c vector of H floats.
struct PredictorState {
  std::vector<std::vector<float>> h;
  std::vector<std::vector<float>> c;
};

// One layer's weights; gates in the order i, f, g, o.
struct LstmLayer {
  std::vector<float> wx;    // 4H rows of H
  std::vector<float> wh;    // 4H rows of H
  std::vector<float> bias;  // 4H
};

// Sizes `state` to `n_layers` zero h and c vectors of H floats.
void init_predictor_state(PredictorState* state, int32_t n_layers, int32_t H);

// y[rows] = W[rows x cols] · x[cols] (+ b when not null), on up to `n_threads` threads.
void matvec(const std::vector<float>& w, const float* x, int32_t rows, int32_t cols, const float* b, float* y,
            int32_t n_threads = 1);

// The same product for `n` inputs: y_i = W · x_i (+ b), x_i at x + i·cols, y_i at y + i·rows; the
// inputs split over up to `n_threads` threads.
void matvec_each(const std::vector<float>& w, const float* x, int32_t n, int32_t rows, int32_t cols, const float* b,
                 float* y, int32_t n_threads = 1);

float sigmoidf(float x);

// Working vectors of lstm_stack_step, kept between steps so a decode loop allocates once.
struct LstmScratch {
  std::vector<float> z;   // 4H: input projection plus bias
  std::vector<float> zh;  // 4H: recurrent projection
};

// A product of the top layer's output that the step makes on the same threads, after their last
// meeting, instead of waking them again: y[rows] = w · h (+ b).
struct LstmTail {
  const std::vector<float>* w = nullptr;  // rows x cols (cols = H)
  int32_t rows = 0;
  const float* b = nullptr;
  float* y = nullptr;
};

// One step of the stack: `x` (H floats) enters the first layer; each layer reads its h and c from
// `in` and writes them to `out` (sized like `in`, may not be `in`). On return `x` holds the top
// layer's output, and `tail`'s product (when given) is made of it: the same sums as matvec's.
void lstm_stack_step(const std::vector<LstmLayer>& layers, int32_t H, const PredictorState& in, std::vector<float>* x,
                     PredictorState* out, LstmScratch* scratch, int32_t n_threads = 1, const LstmTail* tail = nullptr);

}  // namespace transcribe
