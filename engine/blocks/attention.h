#pragma once
// Plain scaled dot-product multi-head attention: the core every decoder layer runs over its
// queries and (possibly cached) keys and values, and the whole block of the encoder-decoder
// families (pre-projected q, k, v with optional biases, then the output projection).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <ggml.h>

namespace transcribe {

// q [hd, n_q, H, L]; k, v [hd, n_kv, H_kv, L] (views of a cache allowed; a query head h reads
// key/value head h / (H / H_kv)); mask additive F16 [n_kv, n_q, 1, L] or null. `flash` takes
// the fused kernel, except for many queries whose products run on the packed kernel (a prompt
// pass on the CPU), which it runs unfused, faster, their scores made a block of queries at a
// time (at most 16 blocks; where their scores would be large the fused kernel stays), and for a
// few queries (up to kDecodeAttentionMaxQueries), which take decode_attention where it can; a
// single query (n_q 1) takes decode_attention where it can, either way. `causal_past` ≥ 0
// promises that the mask hides from query i every key past causal_past + i (a causal prompt
// whose first query is key causal_past); the unfused products then leave out the keys a block
// of queries cannot see.
// Returns [hd, H, n_q, L].
ggml_tensor* attention_core(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                            float scale, bool flash, int64_t causal_past = -1);

// Tests: while `rows` > 0, attention_core runs every request of several queries unfused, in
// blocks of `rows` queries, so that a small model's prompt is cut into blocks as a long one is.
void attention_query_blocks_for_tests(int64_t rows);
// Tests: attention_query_blocks_for_tests(rows) for as long as it lives.
struct ScopedAttentionQueryBlocks {
  explicit ScopedAttentionQueryBlocks(int64_t rows) { attention_query_blocks_for_tests(rows); }
  ~ScopedAttentionQueryBlocks() { attention_query_blocks_for_tests(0); }
  ScopedAttentionQueryBlocks(const ScopedAttentionQueryBlocks&) = delete;
  ScopedAttentionQueryBlocks& operator=(const ScopedAttentionQueryBlocks&) = delete;
};

// Projections of one attention block; every bias may be null (the encoder-decoder families'
// key projections have none).
struct MhaWeights {
  ggml_tensor *q_w = nullptr, *q_b = nullptr;
  ggml_tensor *k_w = nullptr, *k_b = nullptr;
  ggml_tensor *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
};

// [d, n] → [d / H, n, H] ([d, n, B] → [d / H, n, H, B]): the heads of projected sequences,
// ready for attention_core.
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int32_t n_heads);

// Attention of x [d, n] over src [d, m] (src = x for self-attention) with scale 1/sqrt(d / H);
// mask additive F32 [m, n] (0 allowed, a large negative value not) or null, cast to F16 inside
// the graph. Returns the output projection [d, n]. Without a mask, where the packed product
// takes both lengths, the attention runs in query blocks (attention_in_query_blocks) whatever
// `flash` says. x [d, n, B] with src [d, m, B] runs B sequences side by side, each attending
// only to its own src, and returns [d, n, B].
ggml_tensor* multi_head_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, const MhaWeights& w,
                                  int32_t n_heads, ggml_tensor* mask, bool flash);

// An encoder's self-attention keys rounded up to a multiple of kKeyTileWidth: ggml's tiled CPU
// matrix kernels take the score and context products only at such key counts, and fall back to
// one dot product per element (several times slower) otherwise.
inline constexpr int64_t kKeyTileWidth = 8;

struct TiledKeys {
  ggml_tensor* k = nullptr;     // [D, T_k, H, B]
  ggml_tensor* v = nullptr;     // [T_k, D, H, B]
  ggml_tensor* mask = nullptr;  // additive [T_k, 1, 1, B or 1]; null when nothing is hidden
};

// k [D, T, H, B] and v [T, D, H, B] padded with zero keys to T_k, and the additive key mask
// `mask` ([T, 1, 1, B] or null) widened with a hidden column for each padded key, so the
// softmax gives every padded key a weight of exactly zero. Unchanged when T is a multiple.
TiledKeys pad_keys_to_tiles(ggml_context* ctx, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask);

// The keys as the score and value products against `n_queries` queries want them: unpadded when
// the packed kernel takes those products (it runs any key count at full speed), else
// pad_keys_to_tiles.
TiledKeys keys_for_score_products(ggml_context* ctx, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                                  int64_t n_queries);

// Softmax attention of q [D, T_q, H, B] over keys k [D, T_k, H, B] and values v [T_k, D, H, B]
// (keys as rows), with an additive key mask [T_k, 1, 1, B] or null, scores scaled by `scale`:
// [D, T_q, H, B]. When the T_k x T_q x H x B scores would pass `block_bytes`, they are made a
// block at a time, instead of one tensor going out to memory and back for the softmax: one lane
// at a time, then as many whole heads as fit, and only a head whose scores alone pass the bound
// in blocks of queries. Every value is the same either way.
inline constexpr size_t kAttentionScoreBlockBytes = size_t{8} << 20;
// The default bound: two heads of a 30-second window's 1500 positions, whose scores and the
// softmax's panels of them (held at once) stay within what a layer's feed-forward holds. Blocks of
// one head left the products too small to keep 15 cores busy (a tenth slower); four were a few
// percent faster again but grew the encoder's compute buffer by a third.
inline constexpr size_t kAttentionHeadBlockBytes = size_t{20} << 20;
ggml_tensor* attention_in_query_blocks(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                       ggml_tensor* mask, float scale, size_t block_bytes = kAttentionHeadBlockBytes);

// v · softmax(scale · (scores + add)) over the scores' rows (add null, or as softmax_rows_plus
// reads it): mul_mat_rows(v, softmax_rows_plus(...)). Where the packed product takes it, the
// softmax writes the product's input panels itself, which saves the probabilities a trip out to
// memory and back through a packing node; the values are the same.
ggml_tensor* softmax_times_values(ggml_context* ctx, ggml_tensor* scores, ggml_tensor* add, ggml_tensor* v,
                                  float scale);

// The blocks (first query, count) of T_q queries whose scores, `row_bytes` a query, stay within
// `block_bytes`: whole register tiles of the packed product and at least `min_rows` queries each,
// the last one taking the remainder, and never more than kMaxQueryBlocks of them (the blocks of a
// longer input hold more queries).
inline constexpr int64_t kMaxQueryBlocks = 1024;
std::vector<std::pair<int64_t, int64_t>> query_blocks(int64_t T_q, int64_t row_bytes, size_t block_bytes,
                                                     int64_t min_rows = 48);

// Rows [first, first + n) along ne1 of a 4-D tensor, as a view.
ggml_tensor* query_rows(ggml_context* ctx, ggml_tensor* t, int64_t first, int64_t n);

// Query blocks' outputs ([D, n_i, ...], in order; at least one) joined along ne1.
ggml_tensor* join_query_blocks(ggml_context* ctx, std::vector<ggml_tensor*> parts);

}  // namespace transcribe
