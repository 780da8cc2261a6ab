#pragma once
// Tests: tensors filled with values of a standard normal distribution, from one generator whose
// draws carry on from tensor to tensor.

#include <cstdint>
#include <random>

#include <ggml.h>

namespace velto::engine_testing {

struct NormalFill {
  explicit NormalFill(unsigned seed = 7) : rng(seed) {}
  // `t` (F32 or F16, its data in host memory), returned for chaining.
  ggml_tensor* operator()(ggml_tensor* t) {
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
      if (t->type == GGML_TYPE_F16) {
        static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(dist(rng));
      } else {
        static_cast<float*>(t->data)[i] = dist(rng);
      }
    }
    return t;
  }
  std::mt19937 rng;
  std::normal_distribution<float> dist{0.0f, 1.0f};
};

}  // namespace velto::engine_testing
