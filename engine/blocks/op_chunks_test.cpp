// Chunks of a custom op's work: each taken exactly once per computation, over computations of
// the same node again and again on changing thread counts, and a held-up thread's share taken by
// the others.

#include "engine/blocks/op_chunks.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include <ggml-cpp.h>
#include <ggml-cpu.h>

using namespace transcribe;

namespace {

constexpr int kMaxThreads = 16;

struct Record {
  std::array<std::atomic<int>, kMaxThreads> taken{};  // chunks per thread
  std::atomic<int> finished{0};                       // threads out of their loop
  bool hold_first = false;                            // thread 0 asks only after all others are done
};

// Adds one to every chunk's count in dst (I32, one element per chunk).
void count_chunks(ggml_tensor* dst, int ith, int nth, void* user) {
  auto* rec = static_cast<Record*>(user);
  if (rec->hold_first && ith == 0) {
    while (rec->finished.load() < nth - 1) std::this_thread::yield();
  }
  OpChunks chunks(dst, nth, ggml_nelements(dst));
  for (int64_t c = 0; chunks.next(&c);) {
    ++static_cast<int32_t*>(dst->data)[c];
    ++rec->taken[static_cast<size_t>(ith)];
  }
  ++rec->finished;
}

struct Node {
  ggml_context_ptr ctx;
  ggml_tensor* out = nullptr;
};

Node chunk_node(int64_t n_chunks, Record* rec) {
  ggml_init_params ip{size_t{1} << 20, nullptr, false};
  Node n{ggml_context_ptr(ggml_init(ip))};
  ggml_tensor* in = ggml_new_tensor_1d(n.ctx.get(), GGML_TYPE_I32, 1);
  ggml_tensor* args[1] = {in};
  n.out = ggml_custom_4d(n.ctx.get(), GGML_TYPE_I32, n_chunks, 1, 1, 1, args, 1, count_chunks, GGML_N_TASKS_MAX, rec);
  std::fill_n(static_cast<int32_t*>(n.out->data), n_chunks, 0);
  return n;
}

TEST(OpChunks, EveryChunkOnceInEveryComputation) {
  Record rec;
  constexpr int64_t kChunks = 37;
  Node n = chunk_node(kChunks, &rec);
  const int threads[] = {4, 1, 8, 3, 15, 2};
  int computed = 0;
  for (const int t : threads) {
    ggml_cgraph* g = ggml_new_graph(n.ctx.get());
    ggml_build_forward_expand(g, n.out);
    ASSERT_EQ(ggml_graph_compute_with_ctx(n.ctx.get(), g, t), GGML_STATUS_SUCCESS);
    ++computed;
    const auto* counts = static_cast<const int32_t*>(n.out->data);
    for (int64_t c = 0; c < kChunks; ++c) {
      ASSERT_EQ(counts[c], computed) << "chunk " << c << " after computation " << computed << " on " << t << " threads";
    }
  }
}

TEST(OpChunks, AHeldUpThreadsShareGoesToTheOthers) {
  Record rec;
  rec.hold_first = true;
  constexpr int64_t kChunks = 24;
  Node n = chunk_node(kChunks, &rec);
  ggml_cgraph* g = ggml_new_graph(n.ctx.get());
  ggml_build_forward_expand(g, n.out);
  ASSERT_EQ(ggml_graph_compute_with_ctx(n.ctx.get(), g, 4), GGML_STATUS_SUCCESS);
  int total = 0;
  for (const auto& t : rec.taken) total += t.load();
  EXPECT_EQ(total, kChunks);
  EXPECT_EQ(rec.taken[0].load(), 0) << "the held-up thread found work left";
  for (int64_t c = 0; c < kChunks; ++c) EXPECT_EQ(static_cast<const int32_t*>(n.out->data)[c], 1) << c;
}

TEST(OpChunks, ChunkSizes) {
  struct Case {
    int64_t total;
    int nth;
    int64_t unit, min_items, want;
  };
  const Case cases[] = {
      {1024, 8, 1, 16, 16},     // eight per thread
      {1024, 8, 1, 32, 32},     // no smaller than asked
      {151936, 8, 1, 16, 2374},  // a vocabulary's head: eight per thread, rounded up
      {100, 8, 8, 1, 8},        // whole units
      {5, 8, 1, 1, 1},          // fewer items than threads
  };
  for (const Case& c : cases) {
    EXPECT_EQ(op_chunk_items(c.total, c.nth, c.unit, c.min_items), c.want)
        << c.total << " items, " << c.nth << " threads, unit " << c.unit << ", at least " << c.min_items;
  }
}

}  // namespace
