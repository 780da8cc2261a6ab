/*
 * Checks the batch helpers on inputs small enough to work out by hand. The fork-join, thread-count
 * and packing tests run without a session, and the mask tests write through a CPU back-end buffer
 * and read the values back. The serial and collecting tests hand the helper a bare session and a
 * callback that writes the session's current result. They then inspect the entries the helper
 * appended, so they cover both the per-utterance status and the status of the whole run.
 */
#include "engine/decoding/batch_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include <ggml-alloc.h>
#include <ggml-cpu.h>

using namespace transcribe;

namespace {
struct BareSession : transcribe_session {};
}  // namespace

TEST(RunParallel, EveryIndexOnceAndFailuresDoNotStopOthers) {
  struct Case {
    int32_t n, t;
    int32_t failing;  // -1 none
    // Upper bound on distinct threads, min(n, t): 8 threads asked for 3 indices may use at most 3.
    size_t max_threads;
  };
  for (const Case& c : {Case{3, 8, -1, 3}, Case{3, 1, 1, 1}, Case{10, 4, 7, 4}, Case{0, 4, -1, 0}}) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " t=" << c.t);
    // Atomics cannot be moved, so the vector gets its final size here; it keeps one slot even when
    // n is 0.
    std::vector<std::atomic<int>> hits(static_cast<size_t>(std::max(c.n, 1)));
    std::mutex mu;
    std::set<std::thread::id> ids;
    const bool ok = run_parallel(c.n, c.t, [&](int32_t i) {
      hits[static_cast<size_t>(i)]++;
      // The counters are atomic, but the set is shared by all workers and needs the lock.
      std::lock_guard<std::mutex> lock(mu);
      ids.insert(std::this_thread::get_id());
      return i != c.failing;
    });
    // With n = 0 no call is made, and the result is still true.
    EXPECT_EQ(ok, c.failing < 0);
    for (int32_t i = 0; i < c.n; ++i) EXPECT_EQ(hits[static_cast<size_t>(i)].load(), 1) << i;
    // A bound rather than an equality, because one worker may take several indices before another
    // gets going.
    EXPECT_LE(ids.size(), c.max_threads);
    // A single worker means the caller itself. The n > 0 test keeps begin() from being read on an
    // empty set.
    if (c.t == 1 && c.n > 0) {
      EXPECT_EQ(*ids.begin(), std::this_thread::get_id());
    }
  }
}

TEST(SetBackendThreads, DefaultIsCappedAndExplicitCountsPass) {
  const int32_t hw = static_cast<int32_t>(std::thread::hardware_concurrency());
  // hardware_concurrency() may answer 0, hence the lower bound: 0 gives 1, 4 gives 4 and 32 gives
  // 8.
  EXPECT_EQ(set_backend_threads(nullptr, 0), std::min(std::max(hw, 1), 8));
  // The cap of 8 applies to the default alone; an explicit 16 comes back unchanged.
  EXPECT_EQ(set_backend_threads(nullptr, 16), 16);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_t backends[] = {cpu};
  ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 64, false, true);
  EXPECT_EQ(set_backend_threads(sched, 3), 3);
  // The scheduler refers to the back end, so it goes first.
  ggml_backend_sched_free(sched);
  ggml_backend_free(cpu);
}

TEST(PackPaddedBatch, RowsLandAtTheirOffsetsAndPaddingStaysZero) {
  // Utterance 0: 2 rows of length 3; utterance 1: 2 rows of length 5.
  std::vector<std::vector<float>> feats = {{1, 2, 3, 4, 5, 6}, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}};
  std::vector<float> out;
  pack_padded_batch(out, feats, {3, 5}, 2, 5);
  // Utterance 1 starts at (1 · 2 + 0) · 5 = 10. Utterance 0's second row is read from index 3 but
  // lands at 5, after two padding zeros.
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 0, 0, 4, 5, 6, 0, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  // The vector still holds the 20 values from above, so this also shows that old contents are
  // dropped.
  pack_padded_batch(out, {}, {}, 2, 5);
  EXPECT_TRUE(out.empty());
  pack_padded_batch(out, feats, {3, 5}, 0, 5);
  EXPECT_TRUE(out.empty());
}

TEST(LengthMasks, AdditiveAndBinary) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  // The last argument turns off data allocation: the context holds just the two tensor headers,
  // and the back-end buffer provides the storage.
  ggml_init_params p{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* add = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
  ggml_tensor* bin = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  // With T = 4 the three lengths cover an empty row, a partly open one, and one beyond T that
  // opens all 4 positions.
  fill_additive_length_mask(add, {0, 2, 9}, 4, 3);
  fill_binary_length_mask(bin, {0, 2, 9}, 4, 3);
  fill_binary_length_mask(nullptr, {1}, 4, 1);  // no tensor: nothing happens
  std::vector<float> a(12), b(12);
  ggml_backend_tensor_get(add, a.data(), 0, sizeof(float) * 12);
  ggml_backend_tensor_get(bin, b.data(), 0, sizeof(float) * 12);
  // Rounded from double to float so that the exact comparison below holds.
  const float m = static_cast<float>(-1e30);
  EXPECT_EQ(a, (std::vector<float>{m, m, m, m, 0, 0, m, m, 0, 0, 0, 0}));
  EXPECT_EQ(b, (std::vector<float>{0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1}));
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_free(cpu);
}

TEST(RunUtterancesSerial, StatusesEntriesAndTruncation) {
  BareSession s;
  std::vector<float> audio(10, 0.1f);
  const float* samples[] = {audio.data(), nullptr, audio.data(), audio.data()};
  const int32_t counts[] = {10, 10, 4, 0};
  int calls = 0;
  auto run_one = [&](const float*, int32_t n) -> transcribe_status {
    ++calls;
    s.text = "utt" + std::to_string(n);
    s.has_result = true;
    s.decode_us = 7;
    return n == 4 ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
  };
  s.truncated = true;  // a previous run's flag is replaced
  // The call succeeds although three of the four utterances do not: their statuses live in the
  // entries.
  ASSERT_EQ(run_utterances_serial(&s, samples, counts, 4, run_one), TRANSCRIBE_OK);
  // The null samples and the zero count are rejected before run_one is reached.
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(s.utterances.size(), 4u);
  EXPECT_EQ(s.utterances[0].status, TRANSCRIBE_OK);
  EXPECT_EQ(s.utterances[0].text, "utt10");
  EXPECT_EQ(s.utterances[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The session still held "utt10" from the utterance before, which must not leak into a rejected
  // entry.
  EXPECT_TRUE(s.utterances[1].text.empty());
  EXPECT_EQ(s.utterances[2].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(s.utterances[2].text, "utt4");
  EXPECT_EQ(s.utterances[2].decode_us, 7);
  EXPECT_EQ(s.utterances[3].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(s.truncated);
}

TEST(RunUtterancesSerial, AbortStopsAndKeepsEarlierEntries) {
  for (int abort_at : {0, 1}) {
    SCOPED_TRACE(abort_at);
    BareSession s;
    struct Counter {
      int calls = 0, at = 0;
    } k{0, abort_at};
    s.abort_callback = [](void* u) {
      auto* c = static_cast<Counter*>(u);
      // The post-increment compares the number of earlier polls: at = 1 answers false once, then
      // true.
      return c->calls++ >= c->at;
    };
    s.abort_user_data = &k;
    std::vector<float> audio(4, 0.0f);
    const float* samples[] = {audio.data(), audio.data()};
    const int32_t counts[] = {4, 4};
    EXPECT_EQ(run_utterances_serial(&s, samples, counts, 2,
                                    [&](const float*, int32_t) {
                                      s.has_result = true;
                                      return TRANSCRIBE_OK;
                                    }),
              TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(s.aborted);
    // One poll comes before each utterance, so an abort at poll 1 leaves exactly the first entry.
    EXPECT_EQ(s.utterances.size(), static_cast<size_t>(abort_at));
  }
}

TEST(CollectUtteranceResults, SharesTotalsAndKeepsGoingAfterFailures) {
  BareSession s;
  s.decode_us = 42;
  std::vector<float> data = {1, 2, 3, 4, 5, 6};
  std::vector<float> seen;
  ASSERT_EQ(collect_utterance_results(&s, 3, data.data(), 2, 900, 300,
                                      [&](int32_t i, const float* row) {
                                        seen.push_back(row[0]);
                                        s.text = "u" + std::to_string(i);
                                        s.has_result = i != 1;
                                        return i == 1 ? TRANSCRIBE_ERR_BACKEND : TRANSCRIBE_OK;
                                      }),
            TRANSCRIBE_OK);
  // With a stride of 2 the rows start at data[0], data[2] and data[4].
  EXPECT_EQ(seen, (std::vector<float>{1, 3, 5}));
  ASSERT_EQ(s.utterances.size(), 3u);
  EXPECT_EQ(s.utterances[1].status, TRANSCRIBE_ERR_BACKEND);
  EXPECT_EQ(s.utterances[2].text, "u2");
  // Encoder and feature totals are split over three utterances, 900 / 3 and 300 / 3, while
  // decode_us is copied whole.
  EXPECT_EQ(s.utterances[2].encode_us, 300);
  EXPECT_EQ(s.utterances[2].mel_us, 100);
  EXPECT_EQ(s.utterances[2].decode_us, 42);
}
