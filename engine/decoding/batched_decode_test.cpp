#include "engine/decoding/batched_decode.h"
#include "engine/decoding/causal_lm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <ggml-alloc.h>
#include <ggml-cpu.h>

#include "engine/testing/log_capture.h"

using namespace transcribe;
using velto::engine_testing::LogCapture;

namespace {

constexpr int32_t kVocab = 16;
constexpr int32_t kEos = 15;

// A toy decoder: next token = argmax(T[input] + R[row]), where T is a transition table
// (one-hot rows) and R a per-row bias that can force a row onto one token. The mask and the
// positions are part of the graph (so the driver's uploads are exercised) but do not change the
// choice.
class ToyDecoder {
 public:
  ToyDecoder(const std::vector<int32_t>& transition, const std::vector<int32_t>& forced, int32_t batch)
      : batch_(batch) {
    backend_ = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend_, 1);  // tiny graphs: worker threads only add overhead
    ggml_init_params wp{ggml_tensor_overhead() * 4, nullptr, true};
    wctx_ = ggml_init(wp);
    table_ = ggml_new_tensor_2d(wctx_, GGML_TYPE_F32, kVocab, kVocab);
    bias_ = ggml_new_tensor_2d(wctx_, GGML_TYPE_F32, kVocab, batch);
    wbuf_ = ggml_backend_alloc_ctx_tensors(wctx_, backend_);
    std::vector<float> t(kVocab * kVocab, 0.0f), r(static_cast<size_t>(kVocab) * batch, 0.0f);
    for (int32_t i = 0; i < kVocab; ++i) t[i * kVocab + transition[i]] = 1.0f;
    for (int32_t b = 0; b < batch; ++b) {
      if (forced[b] >= 0) r[b * kVocab + forced[b]] = 10.0f;
    }
    ggml_backend_tensor_set(table_, t.data(), 0, t.size() * sizeof(float));
    ggml_backend_tensor_set(bias_, r.data(), 0, r.size() * sizeof(float));
    ggml_backend_t backends[] = {backend_};
    sched_ = ggml_backend_sched_new(backends, nullptr, 1, 1024, false, true);
  }
  ~ToyDecoder() {
    ggml_backend_sched_free(sched_);
    if (ctx_ != nullptr) ggml_free(ctx_);
    ggml_backend_buffer_free(wbuf_);
    ggml_free(wctx_);
    ggml_backend_free(backend_);
  }

  EncDecStepFn step() {
    return [this](int32_t capacity, EncDecStepIO& io) -> transcribe_status {
      capacities.push_back(capacity);
      if (fail_at_capacity == capacity) return fail_status;
      ggml_backend_sched_reset(sched_);
      if (ctx_ != nullptr) ggml_free(ctx_);
      ggml_init_params p{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
      ctx_ = ggml_init(p);
      io.tokens = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, batch_);
      io.positions = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, batch_);
      io.positions_i64 = nullptr;
      io.mask = ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, capacity, batch_);
      for (ggml_tensor* t : {io.tokens, io.positions, io.mask}) ggml_set_input(t);
      ggml_tensor* logits = ggml_add(ctx_, ggml_get_rows(ctx_, table_, io.tokens), bias_);  // [V, B]
      // 0 · clamp(mask) keeps the mask in the graph without letting -inf reach the logits.
      ggml_tensor* m = ggml_sum_rows(ctx_, ggml_clamp(ctx_, ggml_cast(ctx_, io.mask, GGML_TYPE_F32), -1.0f, 0.0f));
      logits = ggml_add(ctx_, logits, ggml_scale(ctx_, m, 0.0f));
      ggml_tensor* pos = ggml_sum(ctx_, ggml_cast(ctx_, io.positions, GGML_TYPE_F32));
      logits = ggml_add(ctx_, logits, ggml_scale(ctx_, pos, 0.0f));
      io.out_tokens = ggml_argmax(ctx_, logits);
      ggml_set_output(io.out_tokens);
      io.graph = ggml_new_graph(ctx_);
      ggml_build_forward_expand(io.graph, io.out_tokens);
      mask = io.mask;
      return ggml_backend_sched_alloc_graph(sched_, io.graph) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUT_OF_MEMORY;
    };
  }

  std::vector<float> mask_values() const {
    std::vector<ggml_fp16_t> h(static_cast<size_t>(ggml_nelements(mask)));
    ggml_backend_tensor_get(mask, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    std::vector<float> f(h.size());
    for (size_t i = 0; i < h.size(); ++i) f[i] = ggml_fp16_to_fp32(h[i]);
    return f;
  }

  ggml_backend_sched_t sched() const { return sched_; }
  std::vector<int32_t> capacities;
  int32_t fail_at_capacity = -1;
  transcribe_status fail_status = TRANSCRIBE_OK;
  ggml_tensor* mask = nullptr;

 private:
  int32_t batch_;
  ggml_backend_t backend_ = nullptr;
  ggml_context* wctx_ = nullptr;
  ggml_context* ctx_ = nullptr;
  ggml_tensor* table_ = nullptr;
  ggml_tensor* bias_ = nullptr;
  ggml_backend_buffer_t wbuf_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
};

// i -> i + 1, with 9 -> eos; tokens above 9 loop to themselves.
std::vector<int32_t> counting_chain() {
  std::vector<int32_t> t(kVocab);
  for (int32_t i = 0; i < kVocab; ++i) t[i] = i < 9 ? i + 1 : (i == 9 ? kEos : i);
  return t;
}

struct FakeSession : transcribe_session {};

}  // namespace

TEST(BatchedDecode, RowsEndRepeatOrSkipIndependently) {
  // Row 0 counts to the end token, row 1 is forced onto token 12 forever, row 2 is inactive,
  // row 3 is forced to the end token at once.
  ToyDecoder dec(counting_chain(), {-1, 12, -1, kEos}, 4);
  FakeSession s;
  std::vector<std::vector<int32_t>> out(4);
  std::vector<uint8_t> reasons;
  int32_t steps = 0;
  const uint8_t active[] = {1, 1, 0, 1};
  LogCapture log;
  ASSERT_EQ(batched_decode(&s, dec.sched(), dec.step(), {0, 1, 2}, 2, 200, 400, kEos, 4, active, out, &steps,
                           &reasons),
            TRANSCRIBE_OK);
  EXPECT_EQ(out[0], (std::vector<int32_t>{3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(out[1], std::vector<int32_t>{12});
  EXPECT_TRUE(out[2].empty());
  EXPECT_TRUE(out[3].empty());
  EXPECT_EQ(reasons, (std::vector<uint8_t>{kStopEnded, kStopRepetition, kStopEnded, kStopEnded}));
  // Row 1 stops right after its 64th copy: 3 prompt steps + 63 generation steps.
  EXPECT_EQ(steps, 3 + 63);
  EXPECT_TRUE(log.contains("batched decode: output began repeating a 1-token block", TRANSCRIBE_LOG_WARN));
  // Positions 0 .. last step are visible in every row, the rest hidden.
  auto m = dec.mask_values();
  const int32_t cap = dec.capacities.back();
  for (int32_t b = 0; b < 4; ++b) {
    for (int32_t p = 0; p < cap; ++p) {
      EXPECT_EQ(m[b * cap + p], p < steps ? 0.0f : -INFINITY) << "row " << b << " pos " << p;
    }
  }
}

TEST(BatchedDecode, CapacityDoublesUpToTheLimit) {
  struct Case {
    int32_t limit;
    std::vector<int32_t> want;
  };
  for (const Case& c : {Case{100, {2, 4, 8, 16, 32, 64, 100}}, Case{6, {2, 4, 6}}}) {
    SCOPED_TRACE(c.limit);
    std::vector<int32_t> loop(kVocab);
    for (int32_t i = 0; i < kVocab; ++i) loop[i] = (i + 1) % 15;  // period 15: too long for the stop guard
    ToyDecoder dec(loop, {-1}, 1);
    FakeSession s;
    std::vector<std::vector<int32_t>> out(1);
    std::vector<uint8_t> reasons;
    testing::internal::CaptureStderr();
    ASSERT_EQ(batched_decode(&s, dec.sched(), dec.step(), {0, 1, 2}, 2, 1000, c.limit, kEos, 1, nullptr, out,
                             nullptr, &reasons),
              TRANSCRIBE_OK);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dec.capacities, c.want);
    // Stopped by the key/value limit with budget left: one token per position up to the limit.
    EXPECT_EQ(reasons, std::vector<uint8_t>{kStopBudget});
    if (c.limit == 6) {
      EXPECT_EQ(out[0], (std::vector<int32_t>{3, 4, 5, 6}));
    }
  }
}

TEST(BatchedDecode, BudgetOfOneAndBudgetTrim) {
  {
    ToyDecoder dec(counting_chain(), {-1, kEos}, 2);
    FakeSession s;
    std::vector<std::vector<int32_t>> out(2);
    std::vector<uint8_t> reasons;
    ASSERT_EQ(batched_decode(&s, dec.sched(), dec.step(), {4}, 4, 1, 64, kEos, 2, nullptr, out, nullptr, &reasons),
              TRANSCRIBE_OK);
    EXPECT_EQ(out[0], std::vector<int32_t>{5});
    EXPECT_TRUE(out[1].empty());
    EXPECT_EQ(reasons, (std::vector<uint8_t>{kStopBudget, kStopEnded}));
  }
  {
    // 40 copies of one token (below the stop length of 64) at the budget stop: trimmed to one.
    ToyDecoder dec(counting_chain(), {11}, 1);
    FakeSession s;
    std::vector<std::vector<int32_t>> out(1);
    std::vector<uint8_t> reasons;
    LogCapture log;
    ASSERT_EQ(batched_decode(&s, dec.sched(), dec.step(), {0}, 4, 40, 400, kEos, 1, nullptr, out, nullptr, &reasons),
              TRANSCRIBE_OK);
    EXPECT_EQ(out[0], std::vector<int32_t>{11});
    EXPECT_EQ(reasons, std::vector<uint8_t>{kStopBudget});
    EXPECT_TRUE(log.contains("batched decode: dropped 39 tokens of a repeating 1-token block at the budget stop"));
  }
}

TEST(BatchedDecode, FailuresAndAbort) {
  struct Case {
    const char* name;
    int32_t fail_at;  // capacity whose graph build fails
    transcribe_status fail_status;
    int abort_after;  // abort callback answers true from this call on (-1 never)
    transcribe_status want;
    const char* message;
  };
  const Case cases[] = {
      {"first build fails", 2, TRANSCRIBE_ERR_BACKEND, -1, TRANSCRIBE_ERR_BACKEND, nullptr},
      {"growth out of memory", 4, TRANSCRIBE_ERR_OUT_OF_MEMORY, -1, TRANSCRIBE_ERR_OUT_OF_MEMORY,
       "batched decode: step graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
       "the batch size."},
      {"growth other failure", 4, TRANSCRIBE_ERR_INVALID_ARGUMENT, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, nullptr},
      {"abort before start", -1, TRANSCRIBE_OK, 0, TRANSCRIBE_ERR_ABORTED, nullptr},
      {"abort during generation", -1, TRANSCRIBE_OK, 5, TRANSCRIBE_ERR_ABORTED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToyDecoder dec(counting_chain(), {-1}, 1);
    dec.fail_at_capacity = c.fail_at;
    dec.fail_status = c.fail_status;
    FakeSession s;
    struct Counter {
      int calls = 0;
      int after = -1;
    } counter{0, c.abort_after};
    if (c.abort_after >= 0) {
      s.abort_callback = [](void* u) {
        auto* k = static_cast<Counter*>(u);
        return k->calls++ >= k->after;
      };
      s.abort_user_data = &counter;
    }
    std::vector<std::vector<int32_t>> out(1);
    std::vector<uint8_t> reasons = {99};
    LogCapture log;
    EXPECT_EQ(batched_decode(&s, dec.sched(), dec.step(), {0, 1}, 2, 50, 100, kEos, 1, nullptr, out, nullptr,
                             &reasons),
              c.want);
    EXPECT_EQ(reasons, std::vector<uint8_t>{99});  // no reasons on failure
    EXPECT_EQ(s.aborted, c.want == TRANSCRIBE_ERR_ABORTED);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log.dump();
    }
    if (c.abort_after == 5) {
      // 2 prompt checks and 3 generation checks pass; the tokens decoded so far stay.
      EXPECT_EQ(out[0], (std::vector<int32_t>{2, 3, 4, 5}));
    }
  }
}

TEST(BatchedDecodeCausal, LanesStopOnEndRepetitionBudgetAndWindow) {
  // Lane 0 counts to the end token; lane 1 repeats token 12; lane 2 is not taking part; lane 3
  // runs out of key/value positions; lane 4 runs out of budget.
  std::vector<int32_t> chain(kVocab);
  for (int32_t i = 0; i < kVocab; ++i) chain[i] = i < 9 ? i + 1 : (i == 9 || i == kEos ? kEos : (i == 14 ? 10 : i + 1));
  ToyDecoder dec(chain, {-1, 12, -1, -1, -1}, 5);
  EncDecStepIO io;
  const int32_t max_n_kv = 90;
  ASSERT_EQ(dec.step()(max_n_kv, io), TRANSCRIBE_OK);
  FakeSession s;
  std::vector<CausalLaneStart> start = {{0, 5, true}, {3, 0, true}, {1, 0, false}, {10, 86, true}, {10, 0, true}};
  std::vector<std::vector<int32_t>> tokens(5);
  tokens[4] = {10, 11};  // earlier tokens count against the budget
  std::vector<uint8_t> reasons;
  CausalDecodeTiming timing;
  LogCapture log;
  ASSERT_EQ(batched_decode_causal(&s, dec.sched(), io, 5, max_n_kv, kEos, 6, start, tokens, &timing, &reasons),
            TRANSCRIBE_OK);
  EXPECT_EQ(tokens[0], (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));  // budget of 6 reached before the end
  EXPECT_EQ(tokens[1], (std::vector<int32_t>{12, 12, 12, 12, 12, 12}));
  EXPECT_TRUE(tokens[2].empty());
  EXPECT_EQ(tokens[3], (std::vector<int32_t>{11, 12, 13, 14}));  // positions 86..89
  EXPECT_EQ(tokens[4], (std::vector<int32_t>{10, 11, 11, 12, 13, 14}));
  EXPECT_EQ(reasons, (std::vector<uint8_t>{kStopBudget, kStopBudget, kStopEnded, kStopBudget, kStopBudget}));
  EXPECT_EQ(timing.n_computes, 6);
  // Lane 0 started at position 5; the sixth compute (position 10) saw columns 0..10 open. The
  // inactive lane keeps its row closed.
  auto m = dec.mask_values();
  for (int32_t p = 0; p < max_n_kv; ++p) {
    EXPECT_EQ(m[0 * max_n_kv + p], p <= 10 ? 0.0f : -INFINITY) << p;
    EXPECT_EQ(m[2 * max_n_kv + p], -INFINITY) << p;
  }
}

TEST(BatchedDecodeCausal, RepetitionStopAndAllFinishedStart) {
  {
    ToyDecoder dec(counting_chain(), {12}, 1);
    EncDecStepIO io;
    ASSERT_EQ(dec.step()(400, io), TRANSCRIBE_OK);
    FakeSession s;
    std::vector<std::vector<int32_t>> tokens(1);
    std::vector<uint8_t> reasons;
    LogCapture log;
    ASSERT_EQ(batched_decode_causal(&s, dec.sched(), io, 1, 400, kEos, 300, {{0, 0, true}}, tokens, nullptr,
                                    &reasons),
              TRANSCRIBE_OK);
    EXPECT_EQ(tokens[0], std::vector<int32_t>{12});
    EXPECT_EQ(reasons, std::vector<uint8_t>{kStopRepetition});
    EXPECT_TRUE(log.contains("batched decode: output began repeating a 1-token block"));
  }
  {
    ToyDecoder dec(counting_chain(), {-1, -1}, 2);
    EncDecStepIO io;
    ASSERT_EQ(dec.step()(16, io), TRANSCRIBE_OK);
    FakeSession s;
    std::vector<std::vector<int32_t>> tokens(2);
    std::vector<uint8_t> reasons;
    CausalDecodeTiming timing;
    ASSERT_EQ(batched_decode_causal(&s, dec.sched(), io, 2, 16, kEos, 10, {{kEos, 3, true}, {kEos, 1, true}},
                                    tokens, &timing, &reasons),
              TRANSCRIBE_OK);
    EXPECT_EQ(timing.n_computes, 1);
    EXPECT_TRUE(tokens[0].empty());
    EXPECT_TRUE(tokens[1].empty());
    EXPECT_EQ(reasons, (std::vector<uint8_t>{kStopEnded, kStopEnded}));
  }
  {
    ToyDecoder dec(counting_chain(), {-1}, 1);
    EncDecStepIO io;
    ASSERT_EQ(dec.step()(16, io), TRANSCRIBE_OK);
    FakeSession s;
    s.abort_callback = [](void*) { return true; };
    std::vector<std::vector<int32_t>> tokens(1);
    EXPECT_EQ(batched_decode_causal(&s, dec.sched(), io, 1, 16, kEos, 10, {{0, 0, true}}, tokens, nullptr, nullptr),
              TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(s.aborted);
  }
}
