/*
 * Stacks neighbouring feature rows into fewer, wider ones and shifts and scales columns in place.
 */
#include "onnx_pipelines/features/lfr.h"

#include <algorithm>
#include <cassert>

namespace orvane::features::lfr {

Matrix apply_lfr(const Matrix& input, size_t m, size_t s) {
  if (m == 0 || s == 0 || input.rows < m) return Matrix(0, m * input.cols);
  // The rows < m check above keeps this unsigned subtraction from wrapping. With 13 rows, m = 7
  // and s = 6 it gives (13 - 7) / 6 + 1 = 2.
  const size_t out_rows = (input.rows - m) / s + 1;
  Matrix out(out_rows, m * input.cols);
  for (size_t i = 0; i < out_rows; ++i) {
    for (size_t k = 0; k < m; ++k) {
      std::copy_n(input.row(i * s + k), input.cols, out.row(i) + k * input.cols);
    }
  }
  return out;
}

void apply_cmvn(Matrix& features, const std::vector<float>& neg_mean, const std::vector<float>& inv_stddev) {
  assert(neg_mean.size() >= features.cols && inv_stddev.size() >= features.cols);
  for (size_t r = 0; r < features.rows; ++r) {
    float* x = features.row(r);
    for (size_t j = 0; j < features.cols; ++j) x[j] = (x[j] + neg_mean[j]) * inv_stddev[j];
  }
}

}  // namespace orvane::features::lfr
