#pragma once
// Low-frame-rate stacking and mean-and-variance normalisation of feature matrices.

#include <vector>

#include "onnx_pipelines/features/matrix.h"

namespace orvane::features::lfr {

// [T, D] -> [(T - m) / s + 1, m * D]: row i concatenates input rows i*s .. i*s + m - 1.
// No padding; T < m gives zero rows.
Matrix apply_lfr(const Matrix& input, size_t m, size_t s);

// x[j] = (x[j] + neg_mean[j]) * inv_stddev[j] for every row. Both lists must hold at least
// `cols` values; callers check that at load.
void apply_cmvn(Matrix& features, const std::vector<float>& neg_mean, const std::vector<float>& inv_stddev);

}  // namespace orvane::features::lfr
