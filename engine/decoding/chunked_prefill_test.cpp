// The chunked-prefill driver: its chunk plan, and a prompt with audio in it prefilled in chunks
// through a session's scheduler giving the one-shot prefill's cache and logits and numpy's
// logits, for audio spliced as a run and as dense rows; and the refusals.

#include "engine/decoding/chunked_prefill.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include <ggml-backend.h>
#include <ggml-cpp.h>

#include "engine/blocks/attention.h"
#include "engine/blocks/graph_fixture.h"
#include "engine/core/backend.h"
#include "engine/core/model.h"
#include "engine/core/session_compute.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"

using namespace transcribe;
using velto::engine_testing::GraphFixture;
using velto::engine_testing::LogCapture;

namespace chunked_prefill_test {

// Runs a small random two-layer decoder through the chunked prefill and compares logits, and in
// some tests cached rows, with a numpy reference and with the one-graph prefill. SetUp makes the
// weights in f_, copies them to a back-end buffer and points w_ at the copies. A test then calls
// new_cache and runs its prefills over the one kv_ and session_, so rows needed for a later
// comparison are read out before the next run writes the cache. The sizes are chosen apart: 4
// heads of 8 make 32 query values for a width of 16, and 2 key heads make 16.
constexpr int32_t kH = 16, kV = 40, kHeads = 4, kHeadsKv = 2, kHeadDim = 8, kInter = 24, kLayers = 2;

TEST(ChunkedPrefill, PlansChunksAroundTheAudioRun) {
  struct Expect {
    int32_t start, length, prefix, audio, suffix;
    bool last;
  };
  struct Case {
    int32_t n_tokens, audio_start, n_audio, chunk;
    std::vector<Expect> chunks;
  };
  // Traced by hand for 10 tokens with audio at rows 2 to 6 and chunks of 4: rows 0 to 3 are 2
  // token rows and 2 audio rows, rows 4 to 7 are 3 audio rows and 1 token row, rows 8 and 9 are
  // tokens after the run. In each chunk prefix + audio + suffix equals length. Without audio at
  // start 0, all rows count as suffix. A chunk size or prompt length of 0 plans nothing.
  const Case cases[] = {
      // A 30-second window's prompt of 3 + 4485 + 12 tokens in the default chunks.
      {4500, 3, 4485, 2048, {{0, 2048, 3, 2045, 0, false}, {2048, 2048, 0, 2048, 0, false}, {4096, 404, 0, 392, 12, true}}},
      {10, 2, 5, 4, {{0, 4, 2, 2, 0, false}, {4, 4, 0, 3, 1, false}, {8, 2, 0, 0, 2, true}}},
      {5, 1, 2, 5, {{0, 5, 1, 2, 2, true}}},
      {5, 0, 0, 8, {{0, 5, 0, 0, 5, true}}},
      {4, 1, 2, 0, {}},
      {0, 0, 0, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n_tokens << " tokens in chunks of " << c.chunk);
    const std::vector<speech_lm::PrefillChunk> got =
        speech_lm::plan_prefill_chunks(c.n_tokens, c.audio_start, c.n_audio, c.chunk);
    // Fatal on a mismatch, because the loop below indexes the expected chunks by the planned
    // count.
    ASSERT_EQ(got.size(), c.chunks.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const Expect& e = c.chunks[i];
      EXPECT_EQ(got[i].start, e.start) << i;
      EXPECT_EQ(got[i].length, e.length) << i;
      EXPECT_EQ(got[i].prefix, e.prefix) << i;
      EXPECT_EQ(got[i].audio, e.audio) << i;
      EXPECT_EQ(got[i].suffix, e.suffix) << i;
      EXPECT_EQ(got[i].last, e.last) << i;
    }
  }
}

// A two-layer decoder whose weights live in a CPU back-end buffer, and a session over the CPU.
class ChunkedPrefillRun : public ::testing::Test {
 protected:
  // The steps depend on each other: copy_to_backend reads the loaded tensors and allocates on
  // selection_.primary, and at() looks up the copies by name, so w_ can be filled only after the
  // copy.
  void SetUp() override {
    f_.random("token_embd", {kH, kV}, 1.0f);
    f_.random("output_norm", {kH}, 1.0f);
    for (int il = 0; il < kLayers; ++il) {
      const std::string p = "l" + std::to_string(il) + ".";
      f_.random(p + "attn_norm", {kH}, 1.0f);
      f_.random(p + "ffn_norm", {kH}, 1.0f);
      f_.random(p + "wq", {kH, kHeads * kHeadDim});
      f_.random(p + "wk", {kH, kHeadsKv * kHeadDim});
      f_.random(p + "wv", {kH, kHeadsKv * kHeadDim});
      f_.random(p + "wo", {kHeads * kHeadDim, kH});
      // One matrix gives 2 * 24 = 48 values per row while ffn_down takes 24, so the feed-forward
      // has to fold the two halves into one before the down projection.
      f_.random(p + "ffn_gate_up", {kH, 2 * kInter});
      f_.random(p + "ffn_down", {kInter, kH});
    }
    ASSERT_TRUE(f_.load());
    ASSERT_EQ(select_compute_backend(TRANSCRIBE_BACKEND_CPU, nullptr, "test", &selection_), TRANSCRIBE_OK);
    ASSERT_EQ(session_backends(selection_, "test", &session_.backends), TRANSCRIBE_OK);
    session_.n_threads = 2;
    copy_to_backend();
    w_.token_embd = at("token_embd");
    w_.output_norm = at("output_norm");
    for (int il = 0; il < kLayers; ++il) {
      const std::string p = "l" + std::to_string(il) + ".";
      CausalLmLayerWeights l;
      l.attn_norm = at(p + "attn_norm"), l.ffn_norm = at(p + "ffn_norm");
      l.wq = at(p + "wq"), l.wk = at(p + "wk"), l.wv = at(p + "wv"), l.wo = at(p + "wo");
      l.ffn_gate_up = at(p + "ffn_gate_up"), l.ffn_down = at(p + "ffn_down");
      w_.layers.push_back(l);
    }
    hp_ = {.n_head = kHeads, .n_head_kv = kHeadsKv, .head_dim = kHeadDim, .rope_n_ctx_orig = 4096,
           .rms_eps = 1e-6f, .rope_freq_base = 10000.0f};
  }
  void TearDown() override {
    // The session goes first: its last graph was built over the tensors of kv_, which the next
    // call releases.
    free_run_resources(&session_);
    kv_.release();
  }

  void copy_to_backend() {
    // Holds tensor headers only, since no_alloc leaves the data to the back-end buffer. There is
    // room for 64 headers and 2 + 2 * 8 = 18 are used; more layers or weights need a look at this
    // number.
    ctx_.reset(ggml_init({.mem_size = 64 * ggml_tensor_overhead(), .mem_buffer = nullptr, .no_alloc = true}));
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> pairs;
    for (const char* base : {"token_embd", "output_norm"}) pairs.emplace_back(f_[base], nullptr);
    for (int il = 0; il < kLayers; ++il) {
      for (const char* m : {"attn_norm", "ffn_norm", "wq", "wk", "wv", "wo", "ffn_gate_up", "ffn_down"}) {
        pairs.emplace_back(f_["l" + std::to_string(il) + "." + m], nullptr);
      }
    }
    // The binding is by reference, so the new tensor lands in the vector for the upload loop.
    // ggml_dup_tensor copies type and shape but neither data nor name, and at() finds nothing
    // without the name.
    for (auto& [src, dst] : pairs) {
      dst = ggml_dup_tensor(ctx_.get(), src);
      ggml_set_name(dst, ggml_get_name(src));
    }
    // Allocates for the tensors the context holds at this moment, so each copy has to exist before
    // this call and can receive data only after it.
    buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx_.get(), selection_.primary));
    ASSERT_NE(buffer_, nullptr);
    for (auto& [src, dst] : pairs) ggml_backend_tensor_set(dst, src->data, 0, ggml_nbytes(src));
  }
  // Gives null for an unknown name, so a misspelt weight shows up as a null pointer in w_ and not
  // as an error here.
  ggml_tensor* at(const std::string& name) const { return ggml_get_tensor(ctx_.get(), name.c_str()); }

  void new_cache(int32_t capacity) {
    ASSERT_TRUE(causal_lm::kv_init(kv_, selection_.primary, capacity, kHeadDim, kHeadsKv, kLayers, 0));
  }

  // The one-shot prefill's logits of a prompt whose rows a … a + n_audio - 1 are `audio`.
  std::vector<float> one_shot(const std::vector<int32_t>& ids, int32_t a, const std::vector<float>& audio) {
    // The audio length comes from the buffer: 80 floats at width 16 are 5 rows.
    const int32_t T = static_cast<int32_t>(ids.size()), n_audio = static_cast<int32_t>(audio.size() / kH);
    EXPECT_EQ(new_compute_context(&session_, size_t{16} << 20, {}), TRANSCRIBE_OK);
    const speech_lm::PrefillNames names = {"ids", "audio", "pos", "mask", "emb", "inj", "b%d", "pre", "logits"};
    const speech_lm::Prefill g = speech_lm::build_prefill(session_.compute_ctx.get(), w_, hp_, kv_, T, n_audio, a,
                                                          true, true, 0, 1, names, "test");
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    // The input tensors have no memory until the graph is allocated, so the uploads below must
    // follow this call.
    EXPECT_EQ(allocate_graph(&session_, g.graph, {}), TRANSCRIBE_OK);
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    set_f32(g.audio, audio);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    const std::vector<ggml_fp16_t> mask = speech_lm::causal_mask(T);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    int64_t us = 0;
    EXPECT_EQ(compute_graph(&session_, g.graph, {}, &us), TRANSCRIBE_OK);
    std::vector<float> logits(static_cast<size_t>(kV));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    return logits;
  }

  std::vector<float> cache_rows(ggml_tensor* t, int32_t layer, int32_t n) const {
    // Reads the elements as 4-byte floats from the start of the layer, whose stride is the cache's
    // capacity and not n. With capacity 16, layer 1 starts at byte 1 * 16 * 2 * 8 * 4 = 1024, and
    // 11 rows are 11 * 16 = 176 floats.
    std::vector<float> out(static_cast<size_t>(n) * kHeadsKv * kHeadDim);
    const size_t start = static_cast<size_t>(layer) * kv_.capacity * kHeadsKv * kHeadDim * sizeof(float);
    ggml_backend_tensor_get(t, out.data(), start, out.size() * sizeof(float));
    return out;
  }

  // numpy's logits for the prompt, with `extras` (ids, audio or dense and keep) beside the weights.
  std::vector<float> numpy(const std::map<std::string, std::pair<std::vector<int64_t>, std::vector<float>>>& extras,
                           int32_t audio_start) {
    for (const auto& [name, t] : extras) f_.extra(name, t.first, t.second);
    // These settings repeat hp_ as text. A change to the epsilon or the rotary base there has to
    // be made here too, or the two sides compute different models.
    return f_.reference("speech_prefill", {{"n_layers", std::to_string(kLayers)},
                                           {"n_head", std::to_string(kHeads)},
                                           {"n_head_kv", std::to_string(kHeadsKv)},
                                           {"head_dim", std::to_string(kHeadDim)},
                                           {"rms_eps", "1e-6"},
                                           {"rope_base", "10000"},
                                           {"audio_start", std::to_string(audio_start)}});
  }

  void expect_pieces_give_the_whole(int32_t T, int64_t piece_rows);

  // Members are destroyed from the last to the first, so the weights' buffer goes before the
  // context that describes its tensors, and both go before selection_, whose primary back end
  // allocated the buffer.
  GraphFixture f_;
  BackendSelection selection_;
  transcribe_session session_;
  ggml_context_ptr ctx_;
  ggml_backend_buffer_ptr buffer_;
  speech_lm::DecoderWeights w_;
  CausalLmHparams hp_;
  CausalLmKvCache kv_;
};

// The extras carry floats only; ids below kV = 40 are exact in a float.
std::vector<float> as_floats(const std::vector<int32_t>& v) { return {v.begin(), v.end()}; }

TEST_F(ChunkedPrefillRun, AudioRunInChunksEqualsOneShotAndNumpy) {
  const std::vector<int32_t> ids = {1, 7, 9, 5, 5, 5, 5, 5, 3, 11, 2};
  // The five placeholder ids 5 stand at rows 3 to 7, leaving three token rows before the run and
  // three after it.
  const int32_t a = 3, n_audio = 5, T = static_cast<int32_t>(ids.size());
  const std::vector<float> audio = velto::engine_testing::random_values(static_cast<size_t>(n_audio) * kH, 17, 1.0f);
  new_cache(16);
  const std::vector<float> whole = one_shot(ids, a, audio);
  // Layer 1 is the one compared because its keys and values are computed from layer 0's output, so
  // an error in layer 0 shows there as well. The rows are copied out now, since the loop clears
  // the cache.
  const std::vector<float> k_whole = cache_rows(kv_.k, 1, T), v_whole = cache_rows(kv_.v, 1, T);
  const std::vector<float> want = numpy({{"ids", {{T}, as_floats(ids)}}, {"audio", {{kH, n_audio}, audio}}}, a);
  EXPECT_CLOSE(whole, want, 1e-4, 1e-4);
  // One chunk, chunks that cut the prefix, the run and the suffix, and single rows.
  for (int32_t chunk : {11, 4, 3, 1}) {
    SCOPED_TRACE(chunk);
    // Without the clear, rows left by the run before could pass for rows this run failed to write.
    // Only the data is zeroed: kv_.n_past still holds the earlier count, so the check that it ends
    // at T also shows that the driver starts over instead of adding.
    ggml_backend_buffer_clear(kv_.buffer.get(), 0);
    const speech_lm::ChunkedPrefillInput in{.ids = ids.data(), .n_tokens = T, .audio = audio.data(), .audio_start = a,
                                            .n_audio = n_audio};
    std::vector<float> logits;
    LogCapture log;
    ASSERT_EQ(speech_lm::chunked_prefill(&session_, w_, hp_, kv_, in, {.chunk = chunk, .label = "test", .names = {}}, &logits),
              TRANSCRIBE_OK)
        << log.dump();
    // The expected count is the ceiling of 11 / chunk: (11 + 4 - 1) / 4 = 3 chunks for 4, and (11
    // + 3 - 1) / 3 = 4 for 3.
    EXPECT_TRUE(log.contains("test prefill: 11 tokens in " + std::to_string((T + chunk - 1) / chunk) + " chunks of " +
                             std::to_string(chunk)))
        << log.dump();
    EXPECT_EQ(kv_.n_past, T);
    // Tighter than the 1e-4 used against numpy, as both results come from the same engine and
    // differ by rounding only.
    EXPECT_CLOSE(logits, whole, 1e-5, 1e-5);
    EXPECT_CLOSE(cache_rows(kv_.k, 1, T), k_whole, 1e-5, 1e-5);
    EXPECT_CLOSE(cache_rows(kv_.v, 1, T), v_whole, 1e-5, 1e-5);
  }
}

// A long prompt's attention runs in query blocks, each leaving out the keys past its last query:
// blocks of two queries in the one-shot prefill (keys from 0) and in chunks (keys from the
// chunk's start on) give numpy's logits.
TEST_F(ChunkedPrefillRun, PromptsInQueryBlocksMatchNumpy) {
  // Stays in force until the test ends, so it covers the one-shot run and both chunk sizes. A
  // chunk of 5 rows leaves a single query over after two blocks, a chunk of 4 divides evenly.
  const ScopedAttentionQueryBlocks blocks(2);
  const std::vector<int32_t> ids = {1, 7, 9, 5, 5, 5, 5, 5, 3, 11, 2};
  const int32_t a = 3, n_audio = 5, T = static_cast<int32_t>(ids.size());
  const std::vector<float> audio = velto::engine_testing::random_values(static_cast<size_t>(n_audio) * kH, 17, 1.0f);
  const std::vector<float> want = numpy({{"ids", {{T}, as_floats(ids)}}, {"audio", {{kH, n_audio}, audio}}}, a);
  new_cache(16);
  EXPECT_CLOSE(one_shot(ids, a, audio), want, 1e-4, 1e-4);
  for (int32_t chunk : {5, 4}) {
    SCOPED_TRACE(chunk);
    ggml_backend_buffer_clear(kv_.buffer.get(), 0);
    const speech_lm::ChunkedPrefillInput in{.ids = ids.data(), .n_tokens = T, .audio = audio.data(), .audio_start = a,
                                            .n_audio = n_audio};
    std::vector<float> logits;
    ASSERT_EQ(speech_lm::chunked_prefill(&session_, w_, hp_, kv_, in, {.chunk = chunk, .label = "test", .names = {}},
                                         &logits),
              TRANSCRIBE_OK);
    EXPECT_CLOSE(logits, want, 1e-4, 1e-4);
  }
}

// A long prompt's feed-forward runs in pieces of rows, each written back over its rows of the
// residual: the logits and the next layer's cache (which reads the pieces' output) are the whole's
// to the bit, and numpy's.
void ChunkedPrefillRun::expect_pieces_give_the_whole(int32_t T, int64_t piece_rows) {
  std::vector<int32_t> ids(static_cast<size_t>(T));
  // Gives 3, 10, 17, 24, 31, 38, 5 and so on. The remainder keeps each id inside the embedding
  // table of kV rows.
  for (int32_t i = 0; i < T; ++i) ids[static_cast<size_t>(i)] = (i * 7 + 3) % kV;
  // Two token rows, then the audio, then three token rows: 6 audio rows for T = 11 and 95 for T =
  // 100. T has to be above 5 for any audio to remain.
  const int32_t a = 2, n_audio = T - 5;
  const std::vector<float> audio = velto::engine_testing::random_values(static_cast<size_t>(n_audio) * kH, 29, 1.0f);
  new_cache(T);
  const std::vector<float> whole = one_shot(ids, a, audio);
  const std::vector<float> k_whole = cache_rows(kv_.k, 1, T), v_whole = cache_rows(kv_.v, 1, T);
  ggml_backend_buffer_clear(kv_.buffer.get(), 0);
  std::vector<float> split;
  {
    // Limited to this block, so only the second run is split. Both callers leave a short last
    // piece: 11 rows by 3 give 3, 3, 3, 2, and 100 rows by 40 give 40, 40, 20.
    const causal_lm::ScopedFeedForwardPieces pieces(piece_rows);
    split = one_shot(ids, a, audio);
  }
  // Compared exactly, not within a tolerance: splitting must not change a single bit of the
  // result.
  EXPECT_EQ(split, whole);
  EXPECT_EQ(cache_rows(kv_.k, 1, T), k_whole);
  EXPECT_EQ(cache_rows(kv_.v, 1, T), v_whole);
  EXPECT_CLOSE(split, numpy({{"ids", {{T}, as_floats(ids)}}, {"audio", {{kH, n_audio}, audio}}}, a), 1e-4, 1e-4);
}

// Pieces of a few rows, on ggml's products as the whole is.
TEST_F(ChunkedPrefillRun, FeedForwardInPiecesOfFewRowsEqualsTheWhole) { expect_pieces_give_the_whole(11, 3); }

// Pieces of dozens of rows, on the packed product as the whole is.
TEST_F(ChunkedPrefillRun, FeedForwardInPiecesOfManyRowsEqualsTheWhole) { expect_pieces_give_the_whole(100, 40); }

TEST_F(ChunkedPrefillRun, DenseAudioRowsInChunksMatchNumpy) {
  // Audio rows between ordinary tokens, as a prompt with markers inside its audio has them.
  const std::vector<int32_t> ids = {1, 4, 5, 5, 8, 5, 5, 9, 5, 2};
  const int32_t T = static_cast<int32_t>(ids.size());
  // Starts as a pure token prompt: keep 1 and dense 0 leave a row at token * 1 + 0. An audio row
  // gets keep 0 and its values, so its placeholder's embedding drops out.
  std::vector<float> dense(static_cast<size_t>(T) * kH, 0.0f), keep(static_cast<size_t>(T), 1.0f);
  const std::vector<float> rows = velto::engine_testing::random_values(dense.size(), 23, 1.0f);
  for (int32_t p : {2, 3, 5, 6, 8}) {
    keep[static_cast<size_t>(p)] = 0.0f;
    std::copy_n(rows.begin() + p * kH, kH, dense.begin() + p * kH);
  }
  const std::vector<float> want =
      numpy({{"ids", {{T}, as_floats(ids)}}, {"dense", {{kH, T}, dense}}, {"keep", {{T}, keep}}}, 0);
  new_cache(16);
  // Chunks of 4 split the audio rows as 2 and 3, then 5 and 6, then 8, so each chunk needs its own
  // slice of the dense rows and of the mask.
  for (int32_t chunk : {10, 4, 1}) {
    SCOPED_TRACE(chunk);
    const speech_lm::ChunkedPrefillInput in{
        .ids = ids.data(), .n_tokens = T, .splice = speech_lm::AudioSplice::dense, .dense = dense.data(), .keep = keep.data()};
    std::vector<float> logits;
    ASSERT_EQ(speech_lm::chunked_prefill(&session_, w_, hp_, kv_, in, {.chunk = chunk, .label = "test", .names = {}},
                                         &logits),
              TRANSCRIBE_OK);
    EXPECT_CLOSE(logits, want, 1e-4, 1e-4);
  }
}

TEST_F(ChunkedPrefillRun, RefusesWhatTheCacheOrTheInputCannotHold) {
  const std::vector<int32_t> ids(12, 3);
  const std::vector<float> audio(static_cast<size_t>(4) * kH, 0.5f);
  new_cache(8);
  std::vector<float> logits;
  {
    LogCapture log;
    const speech_lm::ChunkedPrefillInput in{.ids = ids.data(), .n_tokens = 12, .audio = audio.data(), .audio_start = 2,
                                            .n_audio = 4};
    // The first chunk ends at row 5 and fits in 8 slots; the second would end at row 10 and is
    // refused when its graph is built. The check is made per chunk, so a failed call can leave a
    // partly filled cache.
    EXPECT_EQ(speech_lm::chunked_prefill(&session_, w_, hp_, kv_, in, {.chunk = 5, .label = "test", .names = {}}, &logits),
              TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("test decoder: max_n_kv=10 exceeds kv_cache.n_ctx=8")) << log.dump();
    EXPECT_EQ(kv_.n_past, 5);  // the first chunk went in
  }
  // Audio reaching past the prompt, a missing audio buffer, a dense splice without its mask.
  const speech_lm::ChunkedPrefillInput bad[] = {
      {.ids = ids.data(), .n_tokens = 6, .audio = audio.data(), .audio_start = 3, .n_audio = 4},
      {.ids = ids.data(), .n_tokens = 6, .audio = nullptr, .audio_start = 1, .n_audio = 2},
      {.ids = ids.data(), .n_tokens = 6, .splice = speech_lm::AudioSplice::dense, .dense = audio.data()},
  };
  // Six tokens fit the cache of 8, so the refusal comes from the input itself. In the first case
  // the audio would end at 3 + 4 = 7, past row 6. In the dense case the buffer holds 4 rows for 6
  // tokens, so the refusal has to come before it is read.
  for (const auto& in : bad) {
    EXPECT_EQ(speech_lm::chunked_prefill(&session_, w_, hp_, kv_, in, {.chunk = 4, .label = "test", .names = {}}, &logits),
              TRANSCRIBE_ERR_INVALID_ARGUMENT);
  }
}

}  // namespace chunked_prefill_test
