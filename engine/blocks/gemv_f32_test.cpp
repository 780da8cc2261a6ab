// The F32 weight x one-row product against ggml's own product of the same operands, over widths
// with and without a tail past the last step of 32, an odd count of weight rows, weight rows in
// several chunks, a strided row, a bias, a residual, and several thread counts.

#include "engine/blocks/gemv_f32.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <ggml-cpp.h>

#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/few_row_product_check.h"
#include "engine/blocks/packed_matmul.h"

using namespace transcribe;

namespace {

TEST(GemvF32, GivesGgmlsBitsOnAnyThreadCount) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "no AVX2 and FMA";
  const testing_few_rows::FewRowCase cases[] = {
      {"a decode step's row", 256, 64, 1, false, false, false, false},
      {"a tail past the last step, an odd count of weight rows, a bias", 100, 13, 1, false, true, false, false},
      {"no whole step, a strided row, a residual", 31, 8, 1, true, false, false, true},
      {"weight rows in several chunks, a bias and a residual", 2048 + 40, 600, 1, false, true, false, true},
  };
  // The steps of 32 are intrinsics on both sides and give ggml's bits in every build. ggml adds the
  // values past the last step in a plain loop whose rounding is the compiler's: fused at -O2 and
  // -Os, as this kernel adds them, but a multiply and an add apiece where -O3 vectorises the loop
  // or -O0 does not fuse. Those sums agree to one rounding per value of the tail.
  const auto tolerance = [](int64_t in, float want) {
    return static_cast<float>(in % 32) * 2.0f * std::numeric_limits<float>::epsilon() * (1.0f + std::fabs(want));
  };
  for (const auto& c : cases) testing_few_rows::expect_ggmls_product(GGML_TYPE_F32, gemv_f32, c, 32, tolerance);
}

TEST(GemvF32, TakesOnlyWhatItCanRead) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "no AVX2 and FMA";
  ggml_init_params ip{size_t{1} << 20, nullptr, true};
  ggml_context_ptr ctx(ggml_init(ip));
  ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 8);
  ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 1);
  EXPECT_NE(gemv_f32(ctx.get(), w, x, nullptr), nullptr);
  EXPECT_EQ(gemv_f32(ctx.get(), ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 64, 8), x, nullptr), nullptr) << "F16";
  EXPECT_EQ(gemv_f32(ctx.get(), w, ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 2), nullptr), nullptr)
      << "two rows (ggml's tiled product takes them)";
  EXPECT_EQ(gemv_f32(ctx.get(), ggml_transpose(ctx.get(), w), ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 8, 1),
                     nullptr),
            nullptr)
      << "weight rows not contiguous";
  EXPECT_EQ(gemv_f32(ctx.get(), w, x, ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 7)), nullptr) << "a bias too short";
  // A decode step's product takes the kernel through the linear layer, with a bias and a residual.
  EXPECT_EQ(linear(ctx.get(), w, x, nullptr)->op, GGML_OP_CUSTOM);
  ggml_tensor* b = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8);
  EXPECT_EQ(linear_add(ctx.get(), w, x, b, ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 8, 1))->op, GGML_OP_CUSTOM);
}

}  // namespace
