// The Q5_K weight x few-rows product against ggml's own product of the same operands, over one
// and several input rows (past one pass of five), an odd count of weight rows, strided rows, a
// bias, a residual, a super-block of zero inputs, and several thread counts, one node computed
// again and again.

#include "engine/blocks/gemv_q5_k.h"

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
#include "engine/blocks/gemv_q8_0.h"

using namespace transcribe;

namespace {

TEST(GemvQ5k, GivesGgmlsProductOnAnyThreadCount) {
  const testing_few_rows::FewRowCase cases[] = {
      {"a decode step's row", 512, 64, 1, false, false, false, false},
      {"an odd count of weight rows, a bias", 768, 13, 1, false, true, false, false},
      {"one super-block, three rows", 256, 8, 3, true, false, false, true},
      {"rows past one pass, a super-block of zero inputs", 1024, 21, 6, false, true, true, false},
      {"a speculative check's nine rows, passes of five and four", 512, 37, 9, false, true, false, true},
      {"the most rows it takes", 256, 9, kGemvQ5kMaxRows, true, false, false, false},
      {"weight rows in several chunks, a bias and a residual", 256, 600, 2, false, true, false, true},
  };
  // Both sum the same integers; the float sums of a row's blocks differ in order, and the rounding
  // grows with the row's length.
  const auto tolerance = [](int64_t in, float want) {
    return 1e-6f * std::sqrt(static_cast<float>(in)) * (1.0f + std::fabs(want));
  };
  for (const auto& c : cases) {
    // The decode step's layer on every CPU (on one without VNNI, GFNI and VBMI, ggml's product),
    // and the kernel itself where it runs.
    testing_few_rows::expect_ggmls_product(GGML_TYPE_Q5_K, testing_few_rows::linear_layer, c, 256, tolerance);
    if (gemv_q5_k_supported()) testing_few_rows::expect_ggmls_product(GGML_TYPE_Q5_K, gemv_q5_k, c, 256, tolerance);
  }
}

TEST(GemvQ5k, TakesOnlyWhatItCanRead) {
  ggml_init_params ip{size_t{1} << 20, nullptr, true};
  ggml_context_ptr ctx(ggml_init(ip));
  ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q5_K, 256, 8);
  ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 256, 2);
  ggml_tensor* one = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 256, 1);
  ggml_tensor* eight = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 256, 8);
  ggml_tensor* res = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 8, 1);
  if (!gemv_q5_k_supported()) {
    // Without VNNI, GFNI and VBMI (or under TRANSCRIBE_NO_AVX512) the kernel takes nothing, and a
    // decode step's products are ggml's, the residual added by a node of its own.
    EXPECT_EQ(gemv_q5_k(ctx.get(), w, x, nullptr), nullptr);
    EXPECT_EQ(linear(ctx.get(), w, one, nullptr)->op, GGML_OP_MUL_MAT);
    EXPECT_EQ(linear(ctx.get(), w, eight, nullptr)->op, GGML_OP_MUL_MAT);
    EXPECT_EQ(linear_add(ctx.get(), w, one, nullptr, res)->op, GGML_OP_ADD);
    return;
  }
  EXPECT_NE(gemv_q5_k(ctx.get(), w, x, nullptr), nullptr);
  EXPECT_EQ(gemv_q5_k(ctx.get(), ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, 256, 8), x, nullptr), nullptr) << "Q8_0";
  EXPECT_EQ(gemv_q5_k(ctx.get(), w, ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 256, kGemvQ5kMaxRows + 1), nullptr),
            nullptr)
      << "too many rows";
  EXPECT_EQ(gemv_q5_k(ctx.get(), w, ggml_transpose(ctx.get(), x), nullptr), nullptr) << "rows not contiguous";
  EXPECT_EQ(gemv_q5_k(ctx.get(), w, x, ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 7)), nullptr) << "a bias too short";
  // A decode step's product, and a speculative check's eight rows, take the kernel through the
  // linear layer and its residual form.
  EXPECT_EQ(linear(ctx.get(), w, one, nullptr)->op, GGML_OP_CUSTOM);
  EXPECT_EQ(linear(ctx.get(), w, eight, nullptr)->op, GGML_OP_CUSTOM);
  EXPECT_EQ(linear_add(ctx.get(), w, one, nullptr, res)->op, GGML_OP_CUSTOM);
}

}  // namespace
