// The Q8_0 weight x few-rows product against ggml's own product of the same operands, over one
// and several input rows (past one pass of four), an odd count of weight rows, strided rows, a
// bias, a residual, a block of zero inputs, and several thread counts, one node computed again and
// again.

#include "engine/blocks/gemv_q8_0.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <ggml-cpp.h>
#include <ggml-cpu.h>

#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/few_row_product_check.h"

using namespace transcribe;

namespace {

TEST(GemvQ8, GivesGgmlsProductOnAnyThreadCount) {
  const testing_few_rows::FewRowCase cases[] = {
      {"a decode step's row", 256, 64, 1, false, false, false, false},
      {"an odd count of weight rows, a bias", 96, 13, 1, false, true, false, false},
      {"one block, three rows", 32, 8, 3, true, false, false, true},
      {"rows past one pass, a block of zero inputs", 128, 21, 6, false, true, true, false},
      {"the most rows it takes", 64, 9, kGemvQ8MaxRows, true, false, false, false},
      {"weight rows in several chunks, a bias and a residual", 64, 600, 2, false, true, false, true},
  };
  const auto tolerance = [](int64_t, float want) { return 1e-5f * (1.0f + std::fabs(want)); };
  for (const auto& c : cases) {
    // The decode step's layer on every CPU (on one without VNNI, ggml's product), and the kernel
    // itself where it runs.
    testing_few_rows::expect_ggmls_product(GGML_TYPE_Q8_0, testing_few_rows::linear_layer, c, 32, tolerance);
    if (gemv_q8_0_supported()) testing_few_rows::expect_ggmls_product(GGML_TYPE_Q8_0, gemv_q8_0, c, 32, tolerance);
  }
}

TEST(GemvQ8, TakesOnlyWhatItCanRead) {
  ggml_init_params ip{size_t{1} << 20, nullptr, true};
  ggml_context_ptr ctx(ggml_init(ip));
  ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, 64, 8);
  ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 2);
  ggml_tensor* one = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 1);
  if (!gemv_q8_0_supported()) {
    // Without VNNI (or under TRANSCRIBE_NO_AVX512) the kernel takes nothing, and a decode step's
    // product is ggml's.
    EXPECT_EQ(gemv_q8_0(ctx.get(), w, x, nullptr), nullptr);
    EXPECT_EQ(linear(ctx.get(), w, one, nullptr)->op, GGML_OP_MUL_MAT);
    return;
  }
  EXPECT_NE(gemv_q8_0(ctx.get(), w, x, nullptr), nullptr);
  EXPECT_EQ(gemv_q8_0(ctx.get(), ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 64, 8), x, nullptr), nullptr) << "F16";
  EXPECT_EQ(gemv_q8_0(ctx.get(), w, ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, kGemvQ8MaxRows + 1), nullptr),
            nullptr)
      << "too many rows";
  EXPECT_EQ(gemv_q8_0(ctx.get(), w, ggml_transpose(ctx.get(), x), nullptr), nullptr) << "rows not contiguous";
  EXPECT_EQ(gemv_q8_0(ctx.get(), w, x, ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 7)), nullptr) << "a bias too short";
  // A decode step's product takes the kernel through the linear layer.
  EXPECT_EQ(linear(ctx.get(), w, one, nullptr)->op, GGML_OP_CUSTOM);
}

}  // namespace
