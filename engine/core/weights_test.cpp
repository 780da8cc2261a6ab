// Weight binding and reading from GGUF files.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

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

// Each test gets its own small GGUF file and a context filled from that file's header alone. The
// tensors in `ctx_` therefore have names, types and shapes but no data until a test allocates a
// buffer for them and calls load_tensor_data.
class WeightsTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs on a context that was
  // not read.
  void SetUp() override {
    values_ = velto::engine_testing::random_values(12, 3);
    GgufBuilder b;
    b.set_str("general.architecture", "x");
    b.add_tensor("w", GGML_TYPE_F32, {4, 3}, values_);
    // "cube" and "odd" get no values because the tests look only at their shape or type.
    b.add_tensor("cube", GGML_TYPE_F32, {2, 2, 3});
    b.add_tensor("half", GGML_TYPE_F16, {4}, {1, 2, 3, 4});
    // These values fit BF16's short mantissa exactly, as 1 to 4 fit F16 above, so the promotion
    // tests can compare floats with plain equality.
    b.add_tensor("brain", GGML_TYPE_BF16, {4}, {0.5f, -1.5f, 2.25f, 8});
    b.add_tensor("odd", GGML_TYPE_I8, {6});
    ASSERT_TRUE(b.write(dir_.path() / "w.gguf"));
    ASSERT_EQ(transcribe_read_gguf_header(&ctx_, (dir_.path() / "w.gguf").c_str()), TRANSCRIBE_OK);
  }

  TempDir dir_;
  LogCapture log_;
  // The 4 x 3 = 12 floats stored as "w". F32 storage does not round, so values read back must
  // equal them exactly.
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
    // Innermost extent first, so "w" is {4, 3}. The vector's length is passed as `n_ne`, which
    // lets a row ask for no extents or for five.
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
      {"rank too high",
       "cube",
       f32,
       1,
       {2, 2},
       false,
       "lbl: tensor \"cube\" has unexpected non-1 ne[2]=3 (rank too high)"},
      {"no extents", "w", f32, 1, {}, false, "lbl: bad expected_ne size 0 for \"w\""},
      {"five extents", "w", f32, 1, {4, 3, 1, 1, 1}, false, "lbl: bad expected_ne size 5 for \"w\""},
      // A UINT32 setting past the signed range arrives as a negative extent: not a wildcard.
      {"extent from a setting out of range",
       "w",
       f32,
       1,
       {4, -2147483648LL},
       false,
       "lbl: tensor \"w\": the file's settings give it extent -2147483648 in ne[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a message left by an earlier row could satisfy the check of a later one.
    log_.clear();
    // In the "shape" row the first differing extent is reported: {3, 4} against the stored {4, 3}
    // fails at ne[0], expected 3, got 4.
    ggml_tensor* r = get_tensor_checked(t, c.name, c.types, c.n_types, c.ne.data(), c.ne.size(), "lbl");
    EXPECT_EQ(r != nullptr, c.ok);
    if (c.message) {
      EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log_.dump();
    }
  }
}

// The binder's kinds and its prefix: a table read by rows takes any float or quantised type
// but no integers.
TEST_F(WeightsTest, BinderChecksTypesByKindUnderAPrefix) {
  struct Case {
    const char* what;
    TensorKind kind;
    const char* name;
    // An initializer_list does not own its elements. They live as long as `cases` here because the
    // rows are aggregate-initialised from braced lists; a Case returned from a helper function
    // would point at dead arrays.
    std::initializer_list<int64_t> ne;
    const char* message;  // null: bound
  };
  const Case cases[] = {
      {"matrix", TensorKind::matrix, "w", {4, 3}, nullptr},
      {"vector of f16", TensorKind::vector, "half", {4}, "lbl: tensor \"half\" type mismatch: expected one of {f32}"},
      {"rows of f16", TensorKind::rows, "half", {4}, nullptr},
      {"rows of bf16", TensorKind::rows, "brain", {4}, nullptr},
      {"rows of integers",
       TensorKind::rows,
       "odd",
       {6},
       "lbl: tensor \"odd\" type mismatch: expected one of {a float or quantised type}, got i8"},
      {"rows of another shape", TensorKind::rows, "half", {5}, "lbl: tensor \"half\" shape mismatch"},
      {"missing rows", TensorKind::rows, "nope", {4}, "lbl: missing tensor \"nope\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    // A new binder for each row, because a failure sticks: with a shared one, the first refused
    // row would make every later bind return false without looking at its tensor.
    WeightBinder b(ctx_.tensors.get(), "lbl");
    ggml_tensor* slot = nullptr;
    EXPECT_EQ(b.bind(&slot, c.kind, c.ne, c.name), c.message == nullptr);
    EXPECT_EQ(slot != nullptr, c.message == nullptr);
    if (c.message != nullptr) {
      EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log_.dump();
    }
  }
  ggml_tensor* slot = nullptr;
  // The prefix is joined to the name with no separator, so "ha" and "lf" find "half". It is an F16
  // tensor, which the conv kind accepts.
  WeightBinder prefixed(ctx_.tensors.get(), "lbl", "ha");
  EXPECT_TRUE(prefixed.bind(&slot, TensorKind::conv, {4}, "lf"));
  EXPECT_EQ(slot, ggml_get_tensor(ctx_.tensors.get(), "half"));
}

// Every value of a float tensor, every block scale of a quantised one; a NaN or infinity in the
// vector loop's tail as well as in its body.
TEST(TensorValues, NaNAndInfinityAreFoundInEveryStorageType) {
  // 200 float values: whole blocks of the scan and a tail after them; 192 quantised ones, whole
  // 32-value blocks.
  constexpr int64_t kFloats = 200;
  // 64 values make two 32-value blocks a row, so three rows give six blocks and use the first 192
  // of the 200 clean values.
  constexpr int64_t kRow = 64;
  constexpr int64_t kRows = 3;
  std::vector<float> clean = velto::engine_testing::random_values(kFloats, 9);
  struct Bad {
    const char* what;
    float value;
  };
  const Bad bads[] = {{"nan", std::numeric_limits<float>::quiet_NaN()},
                      {"inf", std::numeric_limits<float>::infinity()},
                      {"-inf", -std::numeric_limits<float>::infinity()}};
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16}) {
    // The start, a position inside the body and the last element, 199, which a scan that stopped
    // at whole vectors would miss.
    for (size_t at : {size_t{0}, size_t{77}, size_t{kFloats - 1}}) {
      for (const Bad& bad : bads) {
        SCOPED_TRACE(std::string(ggml_type_name(type)) + " " + bad.what + " at " + std::to_string(at));
        std::vector<float> values = clean;
        std::vector<unsigned char> bytes(ggml_row_size(type, kFloats));
        // Encodes `values` as they stand at the time of the call, since the lambda captures by
        // reference. It runs once for the clean data and again after one element is spoiled. F32
        // is copied byte for byte; the 16-bit types go through the CPU back end's own conversion.
        const auto store = [&] {
          if (type == GGML_TYPE_F32) {
            std::memcpy(bytes.data(), values.data(), bytes.size());
          } else {
            ggml_get_type_traits_cpu(type)->from_float(values.data(), bytes.data(), kFloats);
          }
        };
        store();
        // The clean bytes must pass first, so that the refusal below can only come from the one
        // changed element.
        EXPECT_TRUE(tensor_values_finite(type, bytes.data(), bytes.size()));
        values[at] = bad.value;
        store();
        EXPECT_FALSE(tensor_values_finite(type, bytes.data(), bytes.size()));
      }
    }
  }
  // A quantised block holds integers and an f16 scale: a scale of NaN or infinity poisons it.
  for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_Q4_0}) {
    std::vector<unsigned char> bytes(ggml_row_size(type, kRow) * kRows);
    ggml_quantize_chunk(type, clean.data(), bytes.data(), 0, kRows, kRow, nullptr);
    EXPECT_TRUE(tensor_values_finite(type, bytes.data(), bytes.size())) << ggml_type_name(type);
    for (const Bad& bad : bads) {
      // A fresh copy for each bad value, so only one scale is spoiled at a time.
      std::vector<unsigned char> poisoned = bytes;
      const ggml_fp16_t scale = ggml_fp32_to_fp16(bad.value);
      // Both block types begin with their f16 scale, so a whole number of blocks is the right
      // offset: 3 x 34 = 102 bytes for Q8_0 and 3 x 18 = 54 for Q4_0. That is the second block of
      // the second row, which a scan of the first row alone would not reach.
      std::memcpy(poisoned.data() + 3 * ggml_type_size(type), &scale, sizeof scale);  // the fourth block's scale
      EXPECT_FALSE(tensor_values_finite(type, poisoned.data(), poisoned.size()))
          << ggml_type_name(type) << " " << bad.what;
    }
  }
  const int32_t ints[] = {0x7f800000, -1, 0x7fc00000};  // the bit patterns of inf and nan, as integers
  // The type decides, not the bytes: the same twelve bytes read as F32 would be refused.
  EXPECT_TRUE(tensor_values_finite(GGML_TYPE_I32, ints, sizeof ints));
}

TEST_F(WeightsTest, LoadingRefusesATensorThatHoldsANaN) {
  GgufBuilder b;
  b.set_str("general.architecture", "x");
  b.add_tensor("clean", GGML_TYPE_F32, {4}, {1, 2, 3, 4});
  // The bad tensor comes second, so the load has already passed a good one when it must fail as a
  // whole.
  b.add_tensor("poisoned", GGML_TYPE_F16, {4}, {1, std::numeric_limits<float>::quiet_NaN(), 3, 4});
  const auto path = dir_.path() / "nan.gguf";
  ASSERT_TRUE(b.write(path));
  transcribe_load_context ctx;
  ASSERT_EQ(transcribe_read_gguf_header(&ctx, path.c_str()), TRANSCRIBE_OK);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  // load_tensor_data writes into back-end memory, so the tensors need a buffer before it is
  // called.
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx.tensors.get(), cpu);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(load_tensor_data(&ctx, ctx.gguf.get(), ctx.tensors.get(), "lbl"), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("lbl: tensor \"poisoned\" holds NaN or infinite values", TRANSCRIBE_LOG_ERROR))
      << log_.dump();
  log_.clear();
  std::vector<float> out;
  // read_tensor_f32 takes its values from the file into host memory, so the failed load does not
  // affect it. It also leaves four values in `out` for the check at the end of this test.
  EXPECT_EQ(read_tensor_f32(ctx.gguf.get(), &ctx, "clean", 4, "lbl", &out), kTensorRead);
  // The buffer goes before the back end it was allocated from.
  safe_backend_buffer_free(buf);
  safe_backend_free(cpu);

  GgufBuilder f;
  f.set_str("general.architecture", "x");
  f.add_tensor("table", GGML_TYPE_F32, {3}, {1, std::numeric_limits<float>::infinity(), 3});
  // Overwrites the first file at the same path. `ctx` describes the old contents and must not be
  // read from after this.
  ASSERT_TRUE(f.write(path));
  transcribe_load_context table;
  ASSERT_EQ(transcribe_read_gguf_header(&table, path.c_str()), TRANSCRIBE_OK);
  EXPECT_EQ(read_tensor_f32(table.gguf.get(), &table, "table", 3, "lbl", &out), kTensorNotFinite);
  // `out` still held the four values of "clean", so an empty vector shows that a refused read
  // clears it.
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log_.contains("lbl: tensor \"table\" holds NaN or infinite values", TRANSCRIBE_LOG_ERROR)) << log_.dump();
}

TEST_F(WeightsTest, ReadTensorF32) {
  std::vector<float> out;
  EXPECT_EQ(read_tensor_f32(ctx_.gguf.get(), &ctx_, "w", 12, "lbl", &out), kTensorRead);
  EXPECT_EQ(out, values_);
  EXPECT_EQ(read_tensor_f32(ctx_.gguf.get(), &ctx_, "w", 0, "lbl", &out), kTensorRead);
  log_.clear();
  EXPECT_EQ(read_tensor_f32(ctx_.gguf.get(), &ctx_, "absent", 0, "lbl", &out), kTensorAbsent);
  // An absent tensor is reported by its code alone, with no log line, so a caller can probe for an
  // optional one. The other refusals tested here do log.
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(read_tensor_f32(ctx_.gguf.get(), &ctx_, "half", 0, "lbl", &out), kTensorNotF32);
  EXPECT_TRUE(log_.contains("lbl: tensor \"half\" has type 1, expected F32 (0)"));
  EXPECT_EQ(read_tensor_f32(ctx_.gguf.get(), &ctx_, "w", 11, "lbl", &out), kTensorWrongSize);
  EXPECT_TRUE(log_.contains("lbl: tensor \"w\" has 12 elements, expected 11"));
  // The successful reads above left twelve values in `out`; a refused read must not leave them
  // there to be taken for its result.
  EXPECT_TRUE(out.empty());
}

TEST_F(WeightsTest, LoadTensorDataFillsTheBufferAndRefusesATruncatedFile) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx_.tensors.get(), cpu);
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(load_tensor_data(&ctx_, ctx_.gguf.get(), ctx_.tensors.get(), "lbl"), TRANSCRIBE_OK);
  std::vector<float> got(12);
  // 48 bytes are the 12 floats of "w".
  ggml_backend_tensor_get(ggml_get_tensor(ctx_.tensors.get(), "w"), got.data(), 0, 48);
  EXPECT_EQ(got, values_);

  // Cut the last tensor's data: the whole load fails.
  auto path = dir_.path() / "w.gguf";
  std::string bytes = velto::testing_support::read_file(path);
  // The cut is measured from the end of the tensor data, not of the file, so the last tensor is
  // one byte short whatever follows it.
  velto::testing_support::write_file(path, bytes.substr(0, velto::engine_testing::gguf_tensor_data_end(path) - 1));
  log_.clear();
  // `ctx_` keeps the header read in SetUp, so the metadata is still complete and the failure comes
  // from reading the data again.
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
  // `slot` plays the model's own pointer field. Promotion writes the new tensor through its
  // address, while `half` keeps the source for comparison.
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
  // Emptied so that the null check on `pctx` below shows that the second call created nothing.
  pbuf.reset();
  pctx.reset();

  // A non-CPU primary: nothing happens.
  BackendSelection gpu_like;
  // The null back end is never needed: the kind alone must rule out promotion before the primary
  // is used.
  gpu_like.primary = nullptr;
  gpu_like.primary_kind = kKindMetal;
  slot = half;
  EXPECT_EQ(promote_conv_pw_weights_f32(gpu_like, {{&slot, half}}, "lbl", &pctx, &pbuf), TRANSCRIBE_OK);
  EXPECT_EQ(slot, half);
  EXPECT_EQ(pctx, nullptr);
  // Freed while `sel`, which supplied the back end, is still in scope.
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
  // The list mixes an F16 and a BF16 entry. With BF16 as the source type only `b` is redirected,
  // and the count in the message is 1, not 2.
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
  // A CPU back end labelled as Metal: the conversion can really run on any machine, yet the code
  // must treat the primary as a non-CPU one.
  other.primary_kind = kKindMetal;
  // `b` still points at the copy from the first promotion. Without this reset the EXPECT_NE below
  // would pass even if nothing were promoted.
  b = brain;
  ASSERT_EQ(promote_weights_f32(other, {{&b, brain}}, "lbl", &pctx, &pbuf, bf16), TRANSCRIBE_OK);
  EXPECT_NE(b, brain);
  b = brain;
  PromotionOptions cpu_only = bf16;
  cpu_only.cpu_only = true;
  ASSERT_EQ(promote_weights_f32(other, {{&b, brain}}, "lbl", &pctx, &pbuf, cpu_only), TRANSCRIBE_OK);
  EXPECT_EQ(b, brain);
  // The call before this one had filled `pctx`, so a null here shows that the outputs are cleared
  // even when nothing is promoted.
  EXPECT_EQ(pctx, nullptr);
  safe_backend_buffer_free(buf);
}

}  // namespace
}  // namespace transcribe
