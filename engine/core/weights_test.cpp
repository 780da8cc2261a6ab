// Weight binding and reading from GGUF files.

#include <gtest/gtest.h>

#include <ggml-cpu.h>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/weights.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace transcribe {
namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;
using velto::testing_support::TempDir;

class WeightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    values_ = velto::engine_testing::random_values(12, 3);
    GgufBuilder b;
    b.set_str("general.architecture", "x");
    b.add_tensor("w", GGML_TYPE_F32, {4, 3}, values_);
    b.add_tensor("cube", GGML_TYPE_F32, {2, 2, 3});
    b.add_tensor("half", GGML_TYPE_F16, {4}, {1, 2, 3, 4});
    b.add_tensor("brain", GGML_TYPE_BF16, {4}, {0.5f, -1.5f, 2.25f, 8});
    b.add_tensor("odd", GGML_TYPE_I8, {6});
    ASSERT_TRUE(b.write(dir_.path() / "w.gguf"));
    ASSERT_EQ(transcribe_read_gguf_header(&ctx_, (dir_.path() / "w.gguf").c_str()), TRANSCRIBE_OK);
  }

  TempDir dir_;
  LogCapture log_;
  std::vector<float> values_;
  transcribe_load_context ctx_;
};

TEST_F(WeightsTest, GetTensorChecked) {
  const int32_t f32[] = {GGML_TYPE_F32};
  const int32_t f32_f16[] = {GGML_TYPE_F16, GGML_TYPE_F32};
  ggml_context* t = ctx_.tensors.get();
  struct Case {
    const char* what;
    const char* name;
    const int32_t* types;
    size_t n_types;
    std::vector<int64_t> ne;
    bool ok;
    const char* message;
  };
  const Case cases[] = {
      {"exact", "w", f32, 1, {4, 3}, true, nullptr},
      {"unchecked extent", "w", f32_f16, 2, {-1, 3}, true, nullptr},
      {"missing", "nope", f32, 1, {4}, false, "lbl: missing tensor \"nope\""},
      {"type", "half", f32, 1, {4}, false, "lbl: tensor \"half\" type mismatch: expected one of {f32}, got f16"},
      {"no types", "w", f32, 0, {4, 3}, false, "lbl: tensor \"w\" type mismatch: expected one of {}, got f32"},
      {"shape", "w", f32, 1, {3, 4}, false, "lbl: tensor \"w\" shape mismatch: expected ne[0]=3, got 4"},
      {"rank too high", "cube", f32, 1, {2, 2}, false,
       "lbl: tensor \"cube\" has unexpected non-1 ne[2]=3 (rank too high)"},
      {"no extents", "w", f32, 1, {}, false, "lbl: bad expected_ne size 0 for \"w\""},
      {"five extents", "w", f32, 1, {4, 3, 1, 1, 1}, false, "lbl: bad expected_ne size 5 for \"w\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    ggml_tensor* r = get_tensor_checked(t, c.name, c.types, c.n_types, c.ne.data(), c.ne.size(), "lbl");
    EXPECT_EQ(r != nullptr, c.ok);
    if (c.message) {
      EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log_.dump();
    }
  }
}

TEST_F(WeightsTest, ReadTensorF32) {
  std::vector<float> out;
  EXPECT_EQ(read_tensor_f32(ctx_.gguf.get(), &ctx_, "w", 12, "lbl", &out), kTensorRead);
  EXPECT_EQ(out, values_);
  EXPECT_EQ(read_tensor_f32(ctx_.gguf.get(), &ctx_, "w", 0, "lbl", &out), kTensorRead);
  log_.clear();
  EXPECT_EQ(read_tensor_f32(ctx_.gguf.get(), &ctx_, "absent", 0, "lbl", &out), kTensorAbsent);
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(read_tensor_f32(ctx_.gguf.get(), &ctx_, "half", 0, "lbl", &out), kTensorNotF32);
  EXPECT_TRUE(log_.contains("lbl: tensor \"half\" has type 1, expected F32 (0)"));
  EXPECT_EQ(read_tensor_f32(ctx_.gguf.get(), &ctx_, "w", 11, "lbl", &out), kTensorWrongSize);
  EXPECT_TRUE(log_.contains("lbl: tensor \"w\" has 12 elements, expected 11"));
  EXPECT_TRUE(out.empty());
}

TEST_F(WeightsTest, LoadTensorDataFillsTheBufferAndRefusesATruncatedFile) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx_.tensors.get(), cpu);
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(load_tensor_data(&ctx_, ctx_.gguf.get(), ctx_.tensors.get(), "lbl"), TRANSCRIBE_OK);
  std::vector<float> got(12);
  ggml_backend_tensor_get(ggml_get_tensor(ctx_.tensors.get(), "w"), got.data(), 0, 48);
  EXPECT_EQ(got, values_);

  // Cut the last tensor's data: the whole load fails.
  auto path = dir_.path() / "w.gguf";
  std::string bytes = velto::testing_support::read_file(path);
  velto::testing_support::write_file(path, bytes.substr(0, velto::engine_testing::gguf_tensor_data_end(path) - 1));
  log_.clear();
  EXPECT_EQ(load_tensor_data(&ctx_, ctx_.gguf.get(), ctx_.tensors.get(), "lbl"), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("short read for tensor")) << log_.dump();
  safe_backend_buffer_free(buf);
  safe_backend_free(cpu);
}

TEST_F(WeightsTest, PromotionConvertsF16OnlyForACpuPrimary) {
  BackendSelection sel;
  ASSERT_EQ(select_compute_backend(TRANSCRIBE_BACKEND_CPU, nullptr, "lbl", &sel), TRANSCRIBE_OK);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx_.tensors.get(), sel.primary);
  ASSERT_EQ(load_tensor_data(&ctx_, ctx_.gguf.get(), ctx_.tensors.get(), "lbl"), TRANSCRIBE_OK);
  ggml_tensor* half = ggml_get_tensor(ctx_.tensors.get(), "half");
  ggml_tensor* slot = half;
  ggml_context_ptr pctx;
  ggml_backend_buffer_ptr pbuf;
  ASSERT_EQ(promote_conv_pw_weights_f32(sel, {{&slot, half}}, "lbl", &pctx, &pbuf), TRANSCRIBE_OK);
  ASSERT_NE(slot, half);
  EXPECT_EQ(slot->type, GGML_TYPE_F32);
  std::vector<float> got(4);
  ggml_backend_tensor_get(slot, got.data(), 0, 16);
  EXPECT_EQ(got, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_TRUE(log_.contains("lbl: promoted 1 conv pointwise weights from F16 → F32 for CPU backend"));
  pbuf.reset();
  pctx.reset();

  // A non-CPU primary: nothing happens.
  BackendSelection gpu_like;
  gpu_like.primary = nullptr;
  gpu_like.primary_kind = kKindMetal;
  slot = half;
  EXPECT_EQ(promote_conv_pw_weights_f32(gpu_like, {{&slot, half}}, "lbl", &pctx, &pbuf), TRANSCRIBE_OK);
  EXPECT_EQ(slot, half);
  EXPECT_EQ(pctx, nullptr);
  safe_backend_buffer_free(buf);
}

TEST_F(WeightsTest, PromotionTakesItsSourceTypeDevicesAndMessages) {
  BackendSelection sel;
  ASSERT_EQ(select_compute_backend(TRANSCRIBE_BACKEND_CPU, nullptr, "lbl", &sel), TRANSCRIBE_OK);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx_.tensors.get(), sel.primary);
  ASSERT_EQ(load_tensor_data(&ctx_, ctx_.gguf.get(), ctx_.tensors.get(), "lbl"), TRANSCRIBE_OK);
  ggml_tensor* half = ggml_get_tensor(ctx_.tensors.get(), "half");
  ggml_tensor* brain = ggml_get_tensor(ctx_.tensors.get(), "brain");
  const PromotionOptions bf16{.from = GGML_TYPE_BF16,
                              .cpu_only = false,
                              .alloc_failed = "%s: bf16 alloc failed",
                              .no_conversion = "%s: no bf16 conversion",
                              .promoted = "%s: %zu bf16 weights promoted"};
  // Only the entries of the source type change; the others keep their tensor.
  ggml_tensor *a = half, *b = brain;
  ggml_context_ptr pctx;
  ggml_backend_buffer_ptr pbuf;
  ASSERT_EQ(promote_weights_f32(sel, {{&a, half}, {&b, brain}}, "lbl", &pctx, &pbuf, bf16), TRANSCRIBE_OK);
  EXPECT_EQ(a, half);
  ASSERT_NE(b, brain);
  EXPECT_EQ(b->type, GGML_TYPE_F32);
  std::vector<float> got(4);
  ggml_backend_tensor_get(b, got.data(), 0, 16);
  EXPECT_EQ(got, (std::vector<float>{0.5f, -1.5f, 2.25f, 8}));
  EXPECT_TRUE(log_.contains("lbl: 1 bf16 weights promoted")) << log_.dump();

  // A primary that is not the CPU: promoted when not CPU-only, left alone when it is.
  BackendSelection other;
  other.primary = ggml_backend_cpu_init();  // owned by `other`
  other.primary_kind = kKindMetal;
  b = brain;
  ASSERT_EQ(promote_weights_f32(other, {{&b, brain}}, "lbl", &pctx, &pbuf, bf16), TRANSCRIBE_OK);
  EXPECT_NE(b, brain);
  b = brain;
  PromotionOptions cpu_only = bf16;
  cpu_only.cpu_only = true;
  ASSERT_EQ(promote_weights_f32(other, {{&b, brain}}, "lbl", &pctx, &pbuf, cpu_only), TRANSCRIBE_OK);
  EXPECT_EQ(b, brain);
  EXPECT_EQ(pctx, nullptr);
  safe_backend_buffer_free(buf);
}

}  // namespace
}  // namespace transcribe
