#include "engine/decoding/lstm_predictor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

using namespace transcribe;

namespace {

// Every shape around the kernel's blocks: rows not a multiple of four, columns not a multiple of
// eight, a single row or column, and the decoder's real widths.
struct LstmMatvecShape {
  int32_t rows, cols;
  bool bias;
};

void PrintTo(const LstmMatvecShape& s, std::ostream* os) {
  *os << s.rows << "x" << s.cols << (s.bias ? " with bias" : "");
}

class LstmMatvec : public testing::TestWithParam<LstmMatvecShape> {};

TEST_P(LstmMatvec, EqualsTheRowByRowSumInDouble) {
  const auto [rows, cols, bias] = GetParam();
  std::vector<float> w(static_cast<size_t>(rows) * cols), x(static_cast<size_t>(cols)), b(static_cast<size_t>(rows));
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i) + 0.1));
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::cos(0.73 * static_cast<double>(i)));
  for (size_t i = 0; i < b.size(); ++i) b[i] = 0.5f * static_cast<float>(i % 7) - 1.0f;
  // Marks past the end of y: the kernel writes exactly `rows` values.
  std::vector<float> y(static_cast<size_t>(rows) + 2, 1234.5f);
  matvec(w, x.data(), rows, cols, bias ? b.data() : nullptr, y.data());
  for (int32_t r = 0; r < rows; ++r) {
    double want = bias ? b[static_cast<size_t>(r)] : 0.0;
    double magnitude = std::fabs(want);
    for (int32_t c = 0; c < cols; ++c) {
      const double term = static_cast<double>(w[static_cast<size_t>(r) * cols + c]) * x[static_cast<size_t>(c)];
      want += term;
      magnitude += std::fabs(term);
    }
    EXPECT_NEAR(y[static_cast<size_t>(r)], want, 1e-5 * magnitude) << "row " << r;
  }
  EXPECT_EQ(y[static_cast<size_t>(rows)], 1234.5f);
  EXPECT_EQ(y[static_cast<size_t>(rows) + 1], 1234.5f);
}

INSTANTIATE_TEST_SUITE_P(Shapes, LstmMatvec,
                         testing::Values(LstmMatvecShape{1, 1, true}, LstmMatvecShape{3, 7, false},
                                         LstmMatvecShape{4, 8, true}, LstmMatvecShape{5, 9, true},
                                         LstmMatvecShape{7, 17, false}, LstmMatvecShape{13, 31, true},
                                         LstmMatvecShape{2560, 640, true}, LstmMatvecShape{1030, 640, true}));

}  // namespace
