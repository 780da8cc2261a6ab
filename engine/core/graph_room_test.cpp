// Graphs whose size follows their input: a compute context that holds any graph's metadata, a
// graph made as big as what was built, a scheduler that grows with the graphs it allocates, and
// compute buffers weighed against the memory the system has.
#include "engine/core/graph_room.h"

#include <gtest/gtest.h>

#include <vector>

#include <ggml-backend.h>
#include <ggml-cpp.h>

#include "engine/core/compute_pool.h"
#include "engine/core/memory_budget.h"
#include "engine/core/model.h"
#include "engine/core/session_compute.h"
#include "engine/include/transcribe.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/test_family.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::LogCapture;

// Counts the context's own tensors by walking its list, as a check on graph_room that leaves out
// the tensors read from elsewhere.
size_t count_tensors(ggml_context* ctx) {
  size_t n = 0;
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) ++n;
  return n;
}

// A context for descriptions only: no_alloc keeps tensor data out of it, so the size covers the
// given number of tensors and one graph of up to 4096 nodes. Graphs made in it can be built and
// measured, not computed.
ggml_context_ptr metadata_context(size_t tensors) {
  return ggml_context_ptr(
      ggml_init({.mem_size = tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(4096, false),
                 .mem_buffer = nullptr,
                 .no_alloc = true}));
}

TEST(GraphRoom, CountsTheContextsTensorsAndWhatTheyReadFromElsewhere) {
  ggml_context_ptr weights = metadata_context(4);
  ggml_tensor* w = ggml_new_tensor_1d(weights.get(), GGML_TYPE_F32, 8);
  ggml_tensor* b = ggml_new_tensor_1d(weights.get(), GGML_TYPE_F32, 8);
  // Nothing in the second context reads this one, so it must not be counted although its
  // neighbours are.
  ggml_tensor* unused = ggml_new_tensor_1d(weights.get(), GGML_TYPE_F32, 8);
  (void)unused;
  ggml_context_ptr ctx = metadata_context(16);
  ggml_tensor* x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8);
  ggml_tensor* y = ggml_add(ctx.get(), ggml_mul(ctx.get(), x, w), b);
  y = ggml_add(ctx.get(), y, w);  // w is read twice and counted once
  // x, mul, add, add in the context; w and b from the weights.
  EXPECT_EQ(count_tensors(ctx.get()), 4u);
  EXPECT_EQ(transcribe::graph_room(ctx.get()), 6u);

  // The floor of 16 is below the 6 tensors plus the slack of 256, so the graph gets a size of 262.
  ggml_cgraph* g = transcribe::new_graph_for(ctx.get(), 16);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(ggml_graph_size(g), static_cast<int>(6 + transcribe::kGraphSlack)) << "the room wins over a smaller floor";
  ggml_build_forward_expand(g, y);
  EXPECT_EQ(transcribe::graph_tensor_count(g), 6u) << "three nodes, three leaves";
}

// Two tensors and the slack make 258, less than the 1024 asked for, so the floor decides.
TEST(GraphRoom, AFloorAboveTheRoomIsKept) {
  ggml_context_ptr ctx = metadata_context(4);
  ggml_tensor* x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8);
  ggml_tensor* y = ggml_scale(ctx.get(), x, 2.0f);
  ggml_cgraph* g = transcribe::new_graph_for(ctx.get(), 1024);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(ggml_graph_size(g), 1024);
  ggml_build_forward_expand(g, y);
}

TEST(GraphRoom, AContextWithoutRoomForTheGraphGetsNone) {
  // Room for four tensor descriptions and nothing else. Two are used below, and what is left is
  // far too small for a graph of 1024 nodes.
  ggml_context_ptr ctx(ggml_init({.mem_size = 4 * ggml_tensor_overhead(), .mem_buffer = nullptr, .no_alloc = true}));
  ggml_tensor* x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8);
  (void)ggml_scale(ctx.get(), x, 2.0f);
  EXPECT_EQ(transcribe::new_graph_for(ctx.get(), 1024), nullptr);
}

TEST(ComputePool, ContextsTakeTheWholeReservationOneAfterAnother) {
  transcribe::ComputePool pool;
  EXPECT_EQ(pool.reserved(), 0u) << "nothing is reserved before the first context";
  // Asks for 1 MiB, but gets a context as large as the whole reservation, as the size check below
  // shows.
  ggml_context_ptr first(pool.new_context(size_t{1} << 20));
  ASSERT_NE(first, nullptr);
  // A refused reservation leaves reserved() at 0, and the sizes checked below hold only with one.
  if (pool.reserved() == 0) GTEST_SKIP() << "this system refuses the reservation; contexts are of their own size";
  EXPECT_EQ(ggml_get_mem_size(first.get()), pool.reserved());
  // At a few hundred bytes for each description, the 100000 tensors below take some tens of MiB:
  // far more than the 1 MiB asked for, but within this minimum.
  EXPECT_GE(pool.reserved(), size_t{64} << 20);
  // Far more tensors than the context of its own size could describe.
  for (int i = 0; i < 100000; ++i) ggml_new_tensor_1d(first.get(), GGML_TYPE_F32, 4);
  // The context has to go first: its tensor descriptions live in the pool's memory, whose pages
  // are released next.
  first.reset();
  pool.release_pages();
  ggml_context_ptr second(pool.new_context(size_t{1} << 20));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ggml_get_first_tensor(second.get()), nullptr) << "a new context starts empty";
}

// A session of the engine's test family, for the per-run compute steps.
class SessionCompute : public ::testing::Test {
 protected:
  // The family is registered before the file is loaded, and the session is made from the loaded
  // model; each step needs the one before it.
  void SetUp() override {
    velto::engine_testing::register_test_family();
    velto::engine_testing::GgufBuilder b;
    velto::engine_testing::fill_test_model(b, {});
    const auto file = dir_.path() / "m.gguf";
    ASSERT_TRUE(b.write(file));
    ASSERT_EQ(transcribe_model_load_file(file.c_str(), nullptr, &model_), TRANSCRIBE_OK);
    ASSERT_EQ(transcribe_session_init(model_, nullptr, &session_), TRANSCRIBE_OK);
  }
  void TearDown() override {
    // The memory figure is not part of the session, so a limit set by one test would otherwise
    // carry over to the next.
    transcribe::set_available_memory_for_testing(0);
    // The session goes before the model it was made from, and the family is unregistered last.
    transcribe_session_free(session_);
    transcribe_model_free(model_);
    velto::engine_testing::unregister_test_family();
  }

  // x + 1 + 1 + ... (`links` additions), built in a fresh compute context whose own size would
  // hold a few hundred tensors; the graph comes back allocated, and *x is its input.
  ggml_cgraph* chain(int links, int64_t width, ggml_tensor** x, ggml_tensor** out) {
    // EXPECT and an early return are used here because gtest's ASSERT macros work only in
    // functions returning void.
    EXPECT_EQ(transcribe::new_compute_context(session_, size_t{64} << 10, {}), TRANSCRIBE_OK);
    ggml_context* ctx = session_->compute_ctx.get();
    *x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, width);
    // Marked before allocation, so that the allocator gives the input its place at the start of
    // the graph. The output mark below keeps the result from being overwritten by later reuse of
    // its memory.
    ggml_set_input(*x);
    ggml_tensor* y = *x;
    // Each link computes y * 1 + 1 and adds one node, so the result is x + links.
    for (int i = 0; i < links; ++i) y = ggml_scale_bias(ctx, y, 1.0f, 1.0f);
    ggml_set_output(y);
    *out = y;
    ggml_cgraph* g = transcribe::new_graph_for(ctx, transcribe::kGraphNodes);
    EXPECT_NE(g, nullptr);
    if (g == nullptr) return nullptr;
    ggml_build_forward_expand(g, y);
    return g;
  }

  velto::testing_support::TempDir dir_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

TEST_F(SessionCompute, GraphsOfAnyLengthAreBuiltAllocatedAndComputed) {
  // The second chain outgrows the scheduler the first one was allocated on.
  const int nodes = static_cast<int>(transcribe::kGraphNodes);
  // Lengths follow kGraphNodes, so the longer chains stay above the default graph size if that
  // constant changes.
  for (const int links : {100, 2 * nodes, 5 * nodes}) {
    SCOPED_TRACE(links);
    ggml_tensor *x = nullptr, *out = nullptr;
    ggml_cgraph* g = chain(links, 4, &x, &out);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(ggml_graph_n_nodes(g), links);
    ASSERT_EQ(transcribe::allocate_graph(session_, g, {}), TRANSCRIBE_OK);
    // The scheduler needs room for leaves as well as nodes: a chain has one node per link and its
    // input as the single leaf.
    EXPECT_GE(session_->sched_graph_size, transcribe::graph_tensor_count(g));
    const std::vector<float> in{0.0f, 1.0f, 2.0f, 3.0f};
    // Possible only after allocate_graph, because the input has no buffer before that.
    ggml_backend_tensor_set(x, in.data(), 0, sizeof(float) * in.size());
    int64_t elapsed = 0;
    ASSERT_EQ(transcribe::compute_graph(session_, g, {}, &elapsed), TRANSCRIBE_OK);
    std::vector<float> got(4);
    ggml_backend_tensor_get(out, got.data(), 0, sizeof(float) * got.size());
    // With 100 links, for example, an input of 2 must come back as 102; a skipped or repeated node
    // would show in the sum.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], in[i] + static_cast<float>(links));
  }
}

TEST_F(SessionCompute, BuffersPastTheAvailableMemoryAreOutOfMemoryWithTheAdviceToSplit) {
  ggml_tensor *x = nullptr, *out = nullptr;
  // Vectors of 1 MiB, which the allocator computes in place: 1 MiB of compute buffers.
  ggml_cgraph* g = chain(8, int64_t{1} << 18, &x, &out);
  ASSERT_NE(g, nullptr);
  // 2^19 bytes are the 0.5 MiB of the message, half of what the graph needs. The limit is set
  // after the chain is built, so it is the allocation that meets it.
  transcribe::set_available_memory_for_testing(size_t{1} << 19);
  LogCapture log;
  // The label given as .allocate starts the logged error, which lets a caller name the step that
  // failed.
  EXPECT_EQ(transcribe::allocate_graph(session_, g, {.allocate = "chain: allocation"}), TRANSCRIBE_ERR_OUT_OF_MEMORY);
  EXPECT_TRUE(log.contains("chain: allocation failed", TRANSCRIBE_LOG_ERROR)) << log.dump();
  EXPECT_TRUE(
      log.contains("1.0 MiB of compute buffers for this input exceed the 0.5 MiB of memory available — out of "
                   "memory. Split long audio into shorter segments (see transcribe_capabilities.max_audio_ms).",
                   TRANSCRIBE_LOG_ERROR))
      << log.dump();
  // The refusal leaves the session and the graph usable: the same pair is allocated once the limit
  // is raised.
  transcribe::set_available_memory_for_testing(size_t{1} << 40);
  EXPECT_EQ(transcribe::allocate_graph(session_, g, {}), TRANSCRIBE_OK) << "the same graph where memory allows";
}

TEST_F(SessionCompute, OnlyWhatAGraphAddsToTheSchedulersBuffersIsWeighed) {
  // One session in order; vectors of 2^18 floats make 1 MiB of compute buffers, as above.
  constexpr size_t MiB = size_t{1} << 20;
  // The order of the steps matters, as each starts from the buffers left by those before it. Step
  // three holds 1 MiB, needs 2 and has 1.5 available: weighing the total would refuse it, weighing
  // the added 1 MiB accepts it. Step four then holds 2 MiB and needs 4, so it adds 2 where 1 is
  // available. Step five repeats it to show that a refused size is not remembered as already
  // allocated.
  const struct {
    int64_t width;
    size_t available;
    transcribe_status want;
    const char* why;
  } steps[] = {
      {int64_t{1} << 18, size_t{1} << 40, TRANSCRIBE_OK, "1 MiB where memory allows"},
      {int64_t{1} << 18, MiB / 2, TRANSCRIBE_OK, "the same graph again needs no new byte"},
      {int64_t{1} << 19, MiB * 3 / 2, TRANSCRIBE_OK, "2 MiB add 1 MiB, which fits"},
      {int64_t{1} << 20, MiB, TRANSCRIBE_ERR_OUT_OF_MEMORY, "4 MiB add 2 MiB, which do not"},
      {int64_t{1} << 20, MiB, TRANSCRIBE_ERR_OUT_OF_MEMORY, "a refused graph tried again is weighed again"},
      {int64_t{1} << 20, size_t{1} << 40, TRANSCRIBE_OK, "and allocated where memory allows"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    ggml_tensor *x = nullptr, *out = nullptr;
    ggml_cgraph* g = chain(8, step.width, &x, &out);
    ASSERT_NE(g, nullptr);
    transcribe::set_available_memory_for_testing(step.available);
    // A new capture for each step, so a failure prints the lines of that step alone.
    const LogCapture log;
    EXPECT_EQ(transcribe::allocate_graph(session_, g, {}), step.want) << log.dump();
  }
}

}  // namespace
