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

namespace {

std::vector<float> lstm_test_values(size_t n, double step, double phase) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.1f * static_cast<float>(std::sin(step * static_cast<double>(i) + phase));
  return v;
}

// A two-layer stack at a real decoder's width, where the rows split over threads: every thread
// count gives the one-thread step's state and output exactly, and that step is the gate
// equations in double precision (a gate mixed up between threads' slices would show).
TEST(LstmStackStep, ThreadsSplitTheRowsWithoutChangingTheStep) {
  constexpr int32_t H = 320;
  std::vector<LstmLayer> layers(2);
  for (size_t l = 0; l < layers.size(); ++l) {
    layers[l].wx = lstm_test_values(static_cast<size_t>(4 * H) * H, 0.37, 0.1 + static_cast<double>(l));
    layers[l].wh = lstm_test_values(static_cast<size_t>(4 * H) * H, 0.53, 0.7 + static_cast<double>(l));
    layers[l].bias = lstm_test_values(static_cast<size_t>(4 * H), 0.11, 0.3);
  }
  PredictorState in;
  init_predictor_state(&in, 2, H);
  for (int32_t l = 0; l < 2; ++l) {
    in.h[static_cast<size_t>(l)] = lstm_test_values(static_cast<size_t>(H), 0.91, l);
    in.c[static_cast<size_t>(l)] = lstm_test_values(static_cast<size_t>(H), 0.29, 2.0 * l);
  }
  const std::vector<float> x0 = lstm_test_values(static_cast<size_t>(H), 0.17, 0.5);

  // The reference: each layer's gates from sums in double.
  std::vector<double> input(x0.begin(), x0.end());
  PredictorState want;
  init_predictor_state(&want, 2, H);
  for (size_t l = 0; l < layers.size(); ++l) {
    const LstmLayer& L = layers[l];
    std::vector<double> z(static_cast<size_t>(4 * H));
    for (int32_t r = 0; r < 4 * H; ++r) {
      double sum = L.bias[static_cast<size_t>(r)];
      for (int32_t c = 0; c < H; ++c) {
        const size_t at = static_cast<size_t>(r) * H + static_cast<size_t>(c);
        sum += static_cast<double>(L.wx[at]) * input[static_cast<size_t>(c)] +
               static_cast<double>(L.wh[at]) * in.h[l][static_cast<size_t>(c)];
      }
      z[static_cast<size_t>(r)] = sum;
    }
    const auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    for (int32_t k = 0; k < H; ++k) {
      const size_t u = static_cast<size_t>(k);
      const double c = sig(z[H + u]) * in.c[l][u] + sig(z[u]) * std::tanh(z[2 * H + u]);
      want.c[l][u] = static_cast<float>(c);
      want.h[l][u] = static_cast<float>(sig(z[3 * H + u]) * std::tanh(c));
    }
    input.assign(want.h[l].begin(), want.h[l].end());
  }

  PredictorState one;
  init_predictor_state(&one, 2, H);
  std::vector<float> x_one = x0;
  LstmScratch scratch;
  lstm_stack_step(layers, H, in, &x_one, &one, &scratch, 1);
  for (size_t l = 0; l < 2; ++l) {
    for (int32_t k = 0; k < H; ++k) {
      EXPECT_NEAR(one.h[l][static_cast<size_t>(k)], want.h[l][static_cast<size_t>(k)], 1e-5) << l << " " << k;
      EXPECT_NEAR(one.c[l][static_cast<size_t>(k)], want.c[l][static_cast<size_t>(k)], 1e-5) << l << " " << k;
    }
  }
  EXPECT_EQ(x_one, one.h[1]);
  // A product of the top layer's output made in the step (the joint's projection) gives the
  // separate product's sums, and every thread count gives them too.
  constexpr int32_t kTailRows = 37;
  const std::vector<float> tail_w = lstm_test_values(static_cast<size_t>(kTailRows) * H, 0.23, 1.9);
  const std::vector<float> tail_b = lstm_test_values(static_cast<size_t>(kTailRows), 0.41, 0.2);
  std::vector<float> tail_want(kTailRows);
  matvec(tail_w, x_one.data(), kTailRows, H, tail_b.data(), tail_want.data(), 1);
  for (const int32_t threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    PredictorState many;
    init_predictor_state(&many, 2, H);
    std::vector<float> x_many = x0;
    std::vector<float> tail_y(kTailRows, -1.0f);
    const LstmTail tail{.w = &tail_w, .rows = kTailRows, .b = tail_b.data(), .y = tail_y.data()};
    lstm_stack_step(layers, H, in, &x_many, &many, &scratch, threads, &tail);
    EXPECT_EQ(many.h, one.h);
    EXPECT_EQ(many.c, one.c);
    EXPECT_EQ(x_many, x_one);
    EXPECT_EQ(tail_y, tail_want);
  }
}

// The rows of a product, and the inputs of a batch of products, split over threads without
// changing a sum.
TEST(LstmMatvecThreads, RowsAndInputsSplitWithoutChangingASum) {
  constexpr int32_t rows = 1030, cols = 640, n = 7;
  const std::vector<float> w = lstm_test_values(static_cast<size_t>(rows) * cols, 0.41, 0.2);
  const std::vector<float> b = lstm_test_values(static_cast<size_t>(rows), 0.13, 0.9);
  const std::vector<float> x = lstm_test_values(static_cast<size_t>(n) * cols, 0.77, 0.4);
  std::vector<float> single(static_cast<size_t>(n) * rows);
  for (int32_t i = 0; i < n; ++i) {
    const size_t at = static_cast<size_t>(i);
    matvec(w, x.data() + at * cols, rows, cols, b.data(), single.data() + at * rows);
  }
  for (const int32_t threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    std::vector<float> y(static_cast<size_t>(rows));
    matvec(w, x.data(), rows, cols, b.data(), y.data(), threads);
    EXPECT_EQ(y, std::vector<float>(single.begin(), single.begin() + rows));
    std::vector<float> each(single.size());
    matvec_each(w, x.data(), n, rows, cols, b.data(), each.data(), threads);
    EXPECT_EQ(each, single);
  }
}

}  // namespace
