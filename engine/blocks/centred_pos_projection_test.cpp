// The mirrored projection of a centred position table against the plain product computed in
// double precision from the same table and weights: widths whose halves end mid-vector, F16
// and F32 weights, more threads than rows of a share; and the cases it leaves to linear().

#include "engine/blocks/centred_pos_projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <ggml-cpp.h>
#include <ggml-cpu.h>

#include "engine/blocks/conformer.h"
#include "engine/blocks/conv_helpers.h"

using namespace transcribe;

namespace {

// Depends on both row and column, so a mixed-up row or an even column taken for an odd one changes
// the product.
float weight_value(int64_t o, int64_t k) {
  return std::sin(0.37f * static_cast<float>(o) + 1.3f * static_cast<float>(k)) * 0.25f;
}

// Writes the values at once, so the context must allocate tensor data.
ggml_tensor* new_weight(ggml_context* ctx, ggml_type type, int64_t in, int64_t out) {
  ggml_tensor* w = ggml_new_tensor_2d(ctx, type, in, out);
  for (int64_t o = 0; o < out; ++o) {
    for (int64_t k = 0; k < in; ++k) {
      const float v = weight_value(o, k);
      if (type == GGML_TYPE_F16) {
        static_cast<ggml_fp16_t*>(w->data)[o * in + k] = ggml_fp32_to_fp16(v);
      } else {
        static_cast<float*>(w->data)[o * in + k] = v;
      }
    }
  }
  return w;
}

// Reads back what the tensor holds, so the rounding to F16 is part of the expected product and
// does not count as an error of the projection.
float stored_weight(const ggml_tensor* w, int64_t o, int64_t k) {
  const int64_t i = o * w->ne[0] + k;
  return w->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(w->data)[i])
                                  : static_cast<const float*>(w->data)[i];
}

TEST(CentredPosProjection, EqualsTheProjectionOfTheWholeTable) {
  // Without the packed product the function returns null for these shapes, and the non-null
  // assertion below would fail. The cases have at least 32 rows of p >= 0.
  if (!packed_products_for_rows(32)) GTEST_SKIP() << "no packed product on this CPU";
  struct Case {
    int64_t n, in, out;
    ggml_type type;
  };
  const Case cases[] = {
      {32, 64, 48, GGML_TYPE_F16},    // the fewest rows it takes
      {63, 40, 37, GGML_TYPE_F16},    // halves of 20: a split row ends mid-vector; an odd width out
      {126, 128, 96, GGML_TYPE_F32},  // ten seconds of frames
      {41, 18, 70, GGML_TYPE_F32},
  };
  for (const Case& c : cases) {
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE("rows " + std::to_string(c.n) + ", width " + std::to_string(c.in) + ", type " +
                   ggml_type_name(c.type) + ", threads " + std::to_string(threads));
      const int64_t len = 2 * c.n - 1;
      // The context holds the tensors' data, the graph and the work buffer of the compute call, so
      // it needs far more room than the tensors' headers.
      ggml_context_ptr ctx(ggml_init({size_t{32} << 20, nullptr, false}));
      ggml_tensor* w = new_weight(ctx.get(), c.type, c.in, c.out);
      std::vector<float> table;
      // The centre n - 1 puts position 0 in the middle row: for n = 32, row 0 is position 31, row
      // 31 is 0 and row 62 is -31.
      fill_rel_pos_table(&table, static_cast<int32_t>(len), static_cast<int32_t>(c.in), static_cast<int32_t>(c.n - 1));
      ggml_tensor* pos = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.in, len);
      std::copy(table.begin(), table.end(), static_cast<float*>(pos->data));

      ggml_tensor* p = centred_pos_projection(ctx.get(), w, pos);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(p->ne[0], c.out);
      ASSERT_EQ(p->ne[1], len);
      ggml_cgraph* g = ggml_new_graph(ctx.get());
      ggml_build_forward_expand(g, p);
      ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.get(), g, threads), GGML_STATUS_SUCCESS);

      const auto* got = static_cast<const float*>(p->data);
      double worst = 0.0;
      for (int64_t j = 0; j < len; ++j) {
        for (int64_t o = 0; o < c.out; ++o) {
          // The expected value sums over the full width of the table's own row, negative positions
          // included, so it does not rely on the mirroring under test.
          double want = 0.0, scale = 0.0;
          for (int64_t k = 0; k < c.in; ++k) {
            const double term = static_cast<double>(table[static_cast<size_t>(j * c.in + k)]) * stored_weight(w, o, k);
            want += term;
            scale += std::fabs(term);
          }
          // The error is measured against the sum of the terms' magnitudes, since large terms may
          // cancel to a small result. A sum of 10 allows about 1e-4, and the 1e-6 keeps the
          // divisor above zero when the terms vanish. A ratio of 1 is the limit.
          worst = std::max(worst, std::fabs(got[j * c.out + o] - want) / (1e-6 + 1e-5 * scale));
        }
      }
      EXPECT_LE(worst, 1.0);
    }
  }
}

TEST(CentredPosProjection, LeavesOtherTablesAndWeightsToThePlainProduct) {
  struct Case {
    const char* name;
    int64_t in, len;
    ggml_type type;
  };
  // Each case breaks one condition and keeps the others: 64 rows still give n = 32, enough for the
  // packed product, so only the even count rejects them, while 31 rows are odd but give n = 16.
  const Case cases[] = {
      {"quantised weights", 64, 63, GGML_TYPE_Q8_0},
      {"an even number of rows", 64, 64, GGML_TYPE_F16},
      {"an odd width", 33, 63, GGML_TYPE_F32},
      {"too few rows for the packed product", 64, 31, GGML_TYPE_F16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no_alloc set, tensors have no data, so the refusal has to come from type and shape
    // alone.
    ggml_context_ptr ctx(ggml_init({size_t{4} << 20, nullptr, true}));
    ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), c.type, c.in, 32);
    ggml_tensor* pos = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.in, c.len);
    EXPECT_EQ(centred_pos_projection(ctx.get(), w, pos), nullptr);
  }
}

}  // namespace
