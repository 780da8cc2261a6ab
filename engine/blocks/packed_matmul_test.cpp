// The packed linear-layer product against a double-precision reference, over shapes that hit
// every tile, panel and cache-block edge, F32, F16, BF16 and quantized weights (Q8_0, the K-quants
// and others, against ggml's own dequantized rows), strided and permuted inputs, and several
// thread counts.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <ggml-cpp.h>
#include <ggml-cpu.h>

#include "engine/blocks/conv2d_channels_last.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/gemv_q5_k.h"
#include "engine/blocks/packed_matmul.h"
#include "engine/blocks/row_kernels.h"

using namespace transcribe;

namespace {

struct PackedCase {
  const char* name;
  int64_t in, out, rows;
  bool f16;
  // 0: contiguous rows; 1: rows are a slice of wider rows; 2: [in, 5, rows / 5] permuted from
  // [in, rows / 5, 5] (strides that do not follow the shape); 3: a weight per head, permuted
  // from [in, 4, out], against x [in, rows / 8, 8] (each weight serves two batches).
  int layout;
  bool bias = false;  // linear() with a bias, which the product adds as it stores the sums
  bool q8 = false;    // a Q8_0 weight (in a multiple of 32), dequantized as panels are packed
  bool bf16 = false;  // a BF16 weight, widened as panels are packed
  // Another quantized type (GGML_TYPE_COUNT: none), dequantized by ggml's routine as panels are
  // packed; `in` a multiple of its block.
  ggml_type quant = GGML_TYPE_COUNT;
};

// Runs linear(w, x) (mul_mat_rows for per-head weights) on `nth` threads and returns the result
// rows, together with the weights and inputs as the product sees them.
struct PackedRun {
  std::vector<float> got, x;   // x: rows x in, row-major as the product reads it
  std::vector<float> w;        // weight batches x out x in
  std::vector<float> bias;     // out values, or none
  int64_t rows_per_weight = 0;  // consecutive result rows that share one weight batch
  ggml_op op = GGML_OP_NONE;
};

// The blocks' eight-lane SiLU over every value.
void silu_in_place(std::vector<float>& v) {
  silu_row(v.data(), v.data(), static_cast<int64_t>(v.size()));
}

// Rows below which linear() leaves F16 products to gemv_f16 on some CPUs.
constexpr int64_t kFewRows = 32;

PackedRun pmm_test_run(const PackedCase& c, int nth) {
  ggml_init_params params{size_t(64) << 20, nullptr, false};
  ggml_context_ptr ctx(ggml_init(params));
  std::mt19937 rng(static_cast<unsigned>(c.in * 131 + c.out * 7 + c.rows));
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);

  PackedRun r;
  const int64_t heads = c.layout == 3 ? 4 : 1;
  const ggml_type wt = c.quant != GGML_TYPE_COUNT ? c.quant
                       : c.q8                     ? GGML_TYPE_Q8_0
                       : c.bf16                   ? GGML_TYPE_BF16
                       : c.f16                    ? GGML_TYPE_F16
                                                  : GGML_TYPE_F32;
  ggml_tensor* w = c.layout == 3 ? ggml_new_tensor_3d(ctx.get(), wt, c.in, heads, c.out)
                                 : ggml_new_tensor_2d(ctx.get(), wt, c.in, c.out);
  std::vector<float> values(static_cast<size_t>(ggml_nelements(w)));
  for (float& v : values) v = dist(rng);
  if (ggml_is_quantized(wt)) {
    ggml_quantize_chunk(wt, values.data(), w->data, 0, ggml_nrows(w), c.in, nullptr);
  } else if (c.bf16) {
    ggml_fp32_to_bf16_row(values.data(), static_cast<ggml_bf16_t*>(w->data), ggml_nelements(w));
  } else {
    for (size_t i = 0; i < values.size(); ++i) {
      if (c.f16) {
        static_cast<ggml_fp16_t*>(w->data)[i] = ggml_fp32_to_fp16(values[i]);
      } else {
        static_cast<float*>(w->data)[i] = values[i];
      }
    }
  }
  if (c.layout == 3) w = ggml_permute(ctx.get(), w, 0, 2, 1, 3);  // [in, out, heads]
  // The weights as the product reads them: rows widened or dequantized.
  std::vector<float> row(static_cast<size_t>(c.in));
  for (int64_t b = 0; b < heads; ++b) {
    for (int64_t o = 0; o < c.out; ++o) {
      const char* e = static_cast<const char*>(w->data) + b * w->nb[2] + o * w->nb[1];
      if (wt == GGML_TYPE_F32) {
        std::memcpy(row.data(), e, row.size() * sizeof(float));
      } else {
        ggml_get_type_traits(wt)->to_float(e, row.data(), c.in);
      }
      r.w.insert(r.w.end(), row.begin(), row.end());
    }
  }
  r.rows_per_weight = c.layout == 3 ? c.rows / 4 : c.rows;

  ggml_tensor* x = nullptr;
  if (c.layout == 0) {
    x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.in, c.rows);
  } else if (c.layout == 1) {
    ggml_tensor* wide = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.in + 5, c.rows);
    for (int64_t i = 0; i < ggml_nelements(wide); ++i) static_cast<float*>(wide->data)[i] = dist(rng);
    x = ggml_view_2d(ctx.get(), wide, c.in, c.rows, wide->nb[1], 3 * sizeof(float));
  } else if (c.layout == 2) {
    ggml_tensor* base = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.in, c.rows / 5, 5);
    x = ggml_permute(ctx.get(), base, 0, 2, 1, 3);  // [in, 5, rows / 5]
  } else {
    x = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.in, c.rows / 8, 8);
  }
  ggml_tensor* root = x->view_src != nullptr ? x->view_src : x;
  if (c.layout != 1) {
    for (int64_t i = 0; i < ggml_nelements(root); ++i) static_cast<float*>(root->data)[i] = dist(rng);
  }
  for (int64_t i3 = 0; i3 < x->ne[3]; ++i3) {
    for (int64_t i2 = 0; i2 < x->ne[2]; ++i2) {
      for (int64_t i1 = 0; i1 < x->ne[1]; ++i1) {
        const char* row = static_cast<const char*>(x->data) + i1 * x->nb[1] + i2 * x->nb[2] + i3 * x->nb[3];
        const float* f = reinterpret_cast<const float*>(row);
        r.x.insert(r.x.end(), f, f + c.in);
      }
    }
  }

  ggml_tensor* b = nullptr;
  if (c.bias) {
    b = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.out);
    for (int64_t o = 0; o < c.out; ++o) r.bias.push_back(static_cast<float*>(b->data)[o] = 4.0f * dist(rng));
  }
  // A streaming chunk's few rows are taken to the packed product itself: linear() hands them to
  // gemv_f16 where the CPU lacks AVX-512, and the tiles are what is compared here.
  ggml_tensor* y = c.layout == 3        ? mul_mat_rows(ctx.get(), w, x)
                   : c.rows < kFewRows ? packed_linear(ctx.get(), w, x, b)
                                        : linear(ctx.get(), w, x, b);
  r.op = y->op;
  // The bias added inside the product gives exactly what an add after it gives.
  ggml_tensor* added_after = c.bias ? ggml_add(ctx.get(), packed_linear(ctx.get(), w, x), b) : nullptr;
  // So does a residual connection (residual + 0.5 · product) made as the sums are stored.
  ggml_tensor* residual = nullptr;
  ggml_tensor* with_residual = nullptr;
  if (c.layout != 3 && y->op == GGML_OP_CUSTOM) {
    residual = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, c.out, x->ne[1], x->ne[2], x->ne[3]);
    for (int64_t i = 0; i < ggml_nelements(residual); ++i) static_cast<float*>(residual->data)[i] = dist(rng);
    with_residual = packed_linear_residual(ctx.get(), w, x, b, residual, 0.5f);
  }
  ggml_tensor* residual_after =
      with_residual != nullptr ? ggml_add(ctx.get(), residual, ggml_scale(ctx.get(), y, 0.5f)) : nullptr;
  // And the SiLU of a feed-forward, as the eight-lane routine gives it after the product.
  ggml_tensor* with_silu = with_residual != nullptr ? packed_linear_silu(ctx.get(), w, x, b) : nullptr;
  ggml_cgraph* gf = ggml_new_graph(ctx.get());
  ggml_build_forward_expand(gf, y);
  for (ggml_tensor* t : {added_after, with_residual, residual_after, with_silu}) {
    if (t != nullptr) ggml_build_forward_expand(gf, t);
  }
  EXPECT_EQ(ggml_graph_compute_with_ctx(ctx.get(), gf, nth), GGML_STATUS_SUCCESS);
  if (added_after != nullptr) {
    EXPECT_EQ(std::memcmp(added_after->data, y->data, ggml_nbytes(y)), 0) << "fused bias differs from an add";
  }
  if (with_residual != nullptr) {
    EXPECT_EQ(std::memcmp(with_residual->data, residual_after->data, ggml_nbytes(y)), 0)
        << "the residual added in the product differs from a scale and an add";
  }
  if (with_silu != nullptr) {
    std::vector<float> want(static_cast<const float*>(y->data), static_cast<const float*>(y->data) + ggml_nelements(y));
    silu_in_place(want);
    EXPECT_EQ(std::memcmp(with_silu->data, want.data(), ggml_nbytes(y)), 0)
        << "the SiLU made in the product differs from the SiLU after it";
  }
  EXPECT_EQ(y->ne[0], c.out);
  EXPECT_EQ(ggml_nrows(y), c.rows);
  r.got.assign(static_cast<const float*>(y->data), static_cast<const float*>(y->data) + c.out * c.rows);
  return r;
}

void pmm_expect_reference(const PackedCase& c, const PackedRun& run) {
  int bad = 0;
  for (int64_t r = 0; r < c.rows && bad < 5; ++r) {
    for (int64_t o = 0; o < c.out && bad < 5; ++o) {
      double want = 0, scale = 0;
      for (int64_t k = 0; k < c.in; ++k) {
        const int64_t wb = r / run.rows_per_weight;
        const double p = double(run.x[r * c.in + k]) * double(run.w[(wb * c.out + o) * c.in + k]);
        want += p;
        scale += std::fabs(p);
      }
      if (!run.bias.empty()) want += run.bias[o];
      const double got = run.got[r * c.out + o];
      if (std::fabs(got - want) > 1e-6 * scale + 1e-7) {
        ADD_FAILURE() << "row " << r << " column " << o << ": got " << got << ", want " << want;
        ++bad;
      }
    }
  }
}

TEST(PackedMatmul, ProductsMatchDoubleReferenceOnEveryEdge) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "this CPU lacks AVX2/FMA/F16C";
  const PackedCase cases[] = {
      {"whole tiles", 64, 32, 36, false, 0},
      {"row, column and k tails", 300, 50, 37, false, 0},
      {"two k blocks, f16", 1030, 33, 130, true, 0},
      {"bias over k blocks and tails", 600, 50, 37, false, 0, true},
      {"bias, two column blocks, f16", 40, 1100, 45, true, 1, true},
      {"two column blocks", 64, 1100, 40, false, 0},
      {"one input column", 1, 3, 40, true, 0},
      {"fewer column panels than threads", 40, 16, 500, false, 0},
      {"column and row shares on many threads", 96, 1024, 400, true, 0, true},
      {"a streaming chunk's rows, f16, k blocks, residual", 600, 70, 14, true, 0, true},
      {"two speakers' chunks, f16, sliced rows", 300, 100, 28, true, 1, true},
      {"few rows, q8_0, column tails", 320, 37, 20, false, 0, true, true},
      {"sliced rows", 72, 48, 45, true, 1},
      {"permuted batches", 24, 40, 60, false, 2},
      {"a weight per head, f32", 40, 70, 8 * 33, false, 3},
      {"a weight per head, f16", 136, 20, 8 * 40, true, 3},
      {"q8_0, k blocks and a 32 tail, column tails, bias", 1056, 50, 37, false, 0, true, true},
      {"q8_0, sliced rows, two column blocks", 64, 1100, 40, false, 1, false, true},
      {"q8_0, a weight per head", 96, 20, 8 * 40, false, 3, false, true},
      {"bf16, k blocks, row and column tails, bias", 600, 50, 37, false, 0, true, false, true},
      {"bf16, few rows, sliced", 300, 37, 20, false, 1, true, false, true},
      {"bf16, two column blocks", 64, 1100, 40, false, 0, false, false, true},
      {"bf16, a weight per head", 136, 20, 8 * 40, false, 3, false, false, true},
      // The catalogue's K-quants: 256-value blocks, one per k block of the product.
      {"q4_k, three k blocks, row and column tails, bias", 768, 50, 77, false, 0, true, false, false, GGML_TYPE_Q4_K},
      {"q5_k, few rows, sliced, bias", 512, 37, 40, false, 1, true, false, false, GGML_TYPE_Q5_K},
      {"q6_k, two column blocks", 256, 1100, 60, false, 0, false, false, false, GGML_TYPE_Q6_K},
      {"q4_k, a weight per head", 256, 20, 8 * 40, false, 3, false, false, false, GGML_TYPE_Q4_K},
      {"q5_k, a streaming chunk's rows, column tails", 512, 70, 14, false, 0, true, false, false, GGML_TYPE_Q5_K},
      // 32-value blocks: the last k block holds one block, the panel's others end mid-panel.
      {"q4_0, a one-block k tail, permuted", 288, 50, 100, false, 2, false, false, false, GGML_TYPE_Q4_0},
      {"q5_1, a one-block k tail, few rows, bias", 544, 37, 20, false, 0, true, false, false, GGML_TYPE_Q5_1},
      {"iq4_nl, two k blocks and a tail, sliced", 608, 40, 45, false, 1, false, false, false, GGML_TYPE_IQ4_NL},
  };
  for (const PackedCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": in " + std::to_string(c.in) + ", out " + std::to_string(c.out) +
                 ", rows " + std::to_string(c.rows));
    const PackedRun one = pmm_test_run(c, 1);
    EXPECT_EQ(one.op, GGML_OP_CUSTOM);
    pmm_expect_reference(c, one);
    // The split over threads never changes a sum's order.
    for (int nth : {3, 8, 15}) {
      const PackedRun many = pmm_test_run(c, nth);
      EXPECT_EQ(std::memcmp(many.got.data(), one.got.data(), one.got.size() * sizeof(float)), 0)
          << nth << " threads";
    }
    // Nor does the AVX-512 tile of a CPU that has it: it sums in the AVX2 tile's order.
    struct Avx2Only {
      Avx2Only() { packed_matmul_avx2_only_for_tests(true); }
      ~Avx2Only() { packed_matmul_avx2_only_for_tests(false); }
    };
    PackedRun narrow;
    {
      const Avx2Only only;
      narrow = pmm_test_run(c, 3);
    }
    EXPECT_EQ(std::memcmp(narrow.got.data(), one.got.data(), one.got.size() * sizeof(float)), 0) << "AVX2 tile only";
  }
}

// Without packing buffers (out of memory) a product still gives the right numbers.
TEST(PackedMatmul, FailedBufferAllocationStillGivesTheProduct) {
  if (!packed_matmul_supported()) GTEST_SKIP() << "this CPU lacks AVX2/FMA/F16C";
  const PackedCase cases[] = {
      {"row, column and k tails", 300, 50, 37, false, 0},
      {"sliced rows, f16", 72, 48, 45, true, 1},
      {"a weight per head, f16", 136, 20, 8 * 40, true, 3},
      {"bias", 300, 50, 37, true, 0, true},
      {"q8_0", 96, 50, 37, false, 0, false, true},
      {"bf16, sliced rows, bias", 300, 50, 37, false, 1, true, false, true},
      {"bf16, a weight per head", 136, 20, 8 * 40, false, 3, false, false, true},
      {"q4_k, two k blocks, bias", 512, 50, 37, false, 0, true, false, false, GGML_TYPE_Q4_K},
      {"q4_0, a one-block k tail", 288, 20, 40, false, 0, false, false, false, GGML_TYPE_Q4_0},
  };
  struct FailScratch {
    FailScratch() { packed_matmul_fail_scratch_for_tests(true); }
    ~FailScratch() { packed_matmul_fail_scratch_for_tests(false); }
  } fail;
  // A few rows on a CPU with AVX-512 take a tile that packs nothing: the AVX2 tiles' way, where
  // the packing is what fails, is taken too, and many rows on both.
  for (const bool avx2_only : {false, true}) {
    packed_matmul_avx2_only_for_tests(avx2_only);
    for (PackedCase c : cases) {
      for (const int64_t rows : {c.rows, c.rows + 40}) {
        c.rows = rows;
        SCOPED_TRACE(std::string(c.name) + ", rows " + std::to_string(rows) + (avx2_only ? ", AVX2 tiles" : ""));
        for (int nth : {1, 3}) pmm_expect_reference(c, pmm_test_run(c, nth));
      }
    }
  }
  packed_matmul_avx2_only_for_tests(false);
}

// linear() routes many rows of an F32, F16 or quantized weight to the packed product, a few rows of
// an F16 weight to gemv_f16, and everything else (a decode step's rows of a quantized weight among
// them, which ggml's product reads once as they are) to ggml's product.
TEST(PackedMatmul, LinearRoutesProductsByRowsAndOperands) {
  ggml_init_params params{size_t(8) << 20, nullptr, true};
  ggml_context_ptr ctx(ggml_init(params));
  ggml_tensor* w16 = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 64, 32);
  ggml_tensor* many = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 32);
  ggml_tensor* few = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 31);
  ggml_tensor* q8 = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, 64, 32);
  ggml_tensor* transposed = ggml_transpose(ctx.get(), ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 32, 64));
  const ggml_op packed_op = packed_matmul_supported() ? GGML_OP_CUSTOM : GGML_OP_MUL_MAT;
  EXPECT_EQ(linear(ctx.get(), w16, many, nullptr)->op, packed_op);
  EXPECT_EQ(linear(ctx.get(), w16, few, nullptr)->op, packed_op);
  EXPECT_EQ(linear(ctx.get(), q8, many, nullptr)->op, packed_op);
  EXPECT_EQ(linear(ctx.get(), q8, few, nullptr)->op, GGML_OP_MUL_MAT);
  for (const ggml_type t : {GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
    ggml_tensor* wk = ggml_new_tensor_2d(ctx.get(), t, 256, 32);
    ggml_tensor* many_k = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 256, 32);
    ggml_tensor* step_k = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 256, 1);
    EXPECT_EQ(linear(ctx.get(), wk, many_k, nullptr)->op, packed_op) << ggml_type_name(t);
    // A decode step's Q5_K product has its own kernel; the other K types stay with ggml's.
    // (A CPU with VNNI but without GFNI and VBMI, as Cascade Lake, has the Q8_0 kernel only.)
    const bool own = t == GGML_TYPE_Q5_K && gemv_q5_k_supported();
    EXPECT_EQ(linear(ctx.get(), wk, step_k, nullptr)->op, own ? GGML_OP_CUSTOM : GGML_OP_MUL_MAT) << ggml_type_name(t);
  }
  EXPECT_EQ(linear(ctx.get(), w16, transposed, nullptr)->op, GGML_OP_MUL_MAT);  // via the F32 cast
  // A bias the product can add joins it; another is added after it.
  ggml_tensor* bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 32);
  ggml_tensor* bias16 = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F16, 32);
  ggml_tensor* bias_rows = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 32, 32);
  EXPECT_EQ(linear(ctx.get(), w16, many, bias)->op, packed_op);
  EXPECT_EQ(linear(ctx.get(), w16, many, bias16)->op, GGML_OP_ADD);
  EXPECT_EQ(linear(ctx.get(), w16, many, bias_rows)->op, GGML_OP_ADD);
  EXPECT_EQ(linear(ctx.get(), w16, few, bias)->op, packed_op);
  EXPECT_EQ(linear(ctx.get(), w16, few, bias16)->op, GGML_OP_ADD);
}

// A 2-D convolution through im2col and the product, against a direct double-precision sum with
// the padding, strides, channel counts and batches the subsampling stems use: channel planes
// ([W, H, C, B]) and channels innermost ([C, W, H, B], with a bias).
TEST(PackedMatmul, Conv2dThroughTheProductMatchesADirectSum) {
  struct ConvCase {
    const char* name;
    int64_t kw, kh, c_in, c_out, w, h, batch;
    int stride, pad;
    bool f16;
  };
  const ConvCase cases[] = {
      {"first stage, f16 kernel", 3, 3, 1, 40, 21, 17, 1, 2, 1, true},
      {"pointwise", 1, 1, 37, 48, 9, 11, 1, 1, 0, false},
      {"two batches", 3, 3, 3, 36, 10, 7, 2, 2, 1, false},
      {"wide, f16 kernel, odd extents", 3, 3, 40, 33, 9, 12, 3, 2, 1, true},
  };
  for (const bool channels_last : {false, true}) {
    for (const ConvCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (channels_last ? ", channels innermost" : ", channel planes"));
      ggml_init_params params{size_t(32) << 20, nullptr, false};
      ggml_context_ptr ctx(ggml_init(params));
      std::mt19937 rng(7);
      std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
      ggml_tensor* k =
          ggml_new_tensor_4d(ctx.get(), c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, c.kw, c.kh, c.c_in, c.c_out);
      std::vector<float> kv(static_cast<size_t>(ggml_nelements(k)));
      for (size_t i = 0; i < kv.size(); ++i) {
        kv[i] = dist(rng);
        if (c.f16) {
          static_cast<ggml_fp16_t*>(k->data)[i] = ggml_fp32_to_fp16(kv[i]);
          kv[i] = ggml_fp16_to_fp32(static_cast<ggml_fp16_t*>(k->data)[i]);
        } else {
          static_cast<float*>(k->data)[i] = kv[i];
        }
      }
      ggml_tensor* x = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, c.w, c.h, c.c_in, c.batch);
      const float* xv = static_cast<const float*>(x->data);
      for (int64_t i = 0; i < ggml_nelements(x); ++i) static_cast<float*>(x->data)[i] = dist(rng);
      ggml_tensor* bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.c_out);
      float* bv = static_cast<float*>(bias->data);
      for (int64_t i = 0; i < c.c_out; ++i) bv[i] = channels_last ? dist(rng) : 0.0f;
      ggml_tensor* y = nullptr;
      if (channels_last) {
        ggml_tensor* x_cl = ggml_cont(ctx.get(), ggml_permute(ctx.get(), x, 1, 2, 0, 3));  // [C, W, H, B]
        y = conv2d_channels_last(ctx.get(), channels_last_kernel(ctx.get(), k), x_cl, c.stride, c.pad, bias);
      } else {
        y = conv2d_im2col_f32(ctx.get(), k, x, c.stride, c.stride, c.pad, c.pad);
      }
      ggml_cgraph* gf = ggml_new_graph(ctx.get());
      ggml_build_forward_expand(gf, y);
      ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.get(), gf, 3), GGML_STATUS_SUCCESS);
      const int64_t w_out = (c.w + 2 * c.pad - c.kw) / c.stride + 1, h_out = (c.h + 2 * c.pad - c.kh) / c.stride + 1;
      const std::vector<int64_t> shape = channels_last ? std::vector<int64_t>{c.c_out, w_out, h_out, c.batch}
                                                       : std::vector<int64_t>{w_out, h_out, c.c_out, c.batch};
      for (int d = 0; d < 4; ++d) ASSERT_EQ(y->ne[d], shape[static_cast<size_t>(d)]) << "axis " << d;
      ASSERT_TRUE(ggml_is_contiguous(y));
      const float* yv = static_cast<const float*>(y->data);
      int bad = 0;
      for (int64_t b = 0; b < c.batch; ++b) {
        for (int64_t oc = 0; oc < c.c_out; ++oc) {
          for (int64_t oy = 0; oy < h_out; ++oy) {
            for (int64_t ox = 0; ox < w_out && bad < 5; ++ox) {
              double want = bv[oc];
              for (int64_t ic = 0; ic < c.c_in; ++ic) {
                for (int64_t ky = 0; ky < c.kh; ++ky) {
                  for (int64_t kx = 0; kx < c.kw; ++kx) {
                    const int64_t ix = ox * c.stride - c.pad + kx, iy = oy * c.stride - c.pad + ky;
                    if (ix < 0 || iy < 0 || ix >= c.w || iy >= c.h) continue;
                    want += double(kv[((oc * c.c_in + ic) * c.kh + ky) * c.kw + kx]) *
                            double(xv[((b * c.c_in + ic) * c.h + iy) * c.w + ix]);
                  }
                }
              }
              const double got = channels_last ? yv[((b * h_out + oy) * w_out + ox) * c.c_out + oc]
                                               : yv[((b * c.c_out + oc) * h_out + oy) * w_out + ox];
              if (std::fabs(got - want) > 1e-5 * std::max(1.0, std::fabs(want))) {
                ADD_FAILURE() << "batch " << b << " channel " << oc << " at " << ox << "," << oy << ": got " << got
                              << ", want " << want;
                ++bad;
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
