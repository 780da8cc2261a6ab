#include "engine/blocks/attention.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "engine/blocks/concat_runs.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/decode_attention.h"
#include "engine/blocks/packed_matmul.h"
#include "engine/blocks/softmax_rows.h"

namespace transcribe {

namespace {

// A prompt's query blocks: twice the encoders' scores, and never so few queries that the products
// take the kernel for a streaming chunk's few rows, which packs every key panel for each product
// and ran 48-query blocks of a 2728-key prompt chunk on 8 threads at under half the speed of
// 96-query ones. At most kMaxPromptBlocks of them: a block costs the graph about ten nodes, and an
// encoder's graph of 32 layers over a minute of frames outgrew its 8192 nodes in 31 blocks a
// layer.
constexpr size_t kPromptScoreBlockBytes = size_t{16} << 20;
// The packed product's register tile of rows: a block holds whole tiles of queries.
constexpr int64_t kQueryTileRows = 6;
constexpr int64_t kPromptBlockMinRows = 96;
constexpr int64_t kMaxPromptBlocks = 16;
// A fused request whose capped blocks would hold more scores than this takes the fused kernel,
// which holds none.
constexpr int64_t kMaxFusedBlockScoreBytes = int64_t{64} << 20;

// The query blocks of n_q queries whose scores take `row_bytes` a query.
std::vector<std::pair<int64_t, int64_t>> prompt_blocks(int64_t n_q, int64_t row_bytes) {
  // Whole tiles upwards, so that query_blocks, which rounds down to them, keeps to the cap.
  const int64_t spread = (n_q + kMaxPromptBlocks - 1) / kMaxPromptBlocks;
  const int64_t tiles = (spread + kQueryTileRows - 1) / kQueryTileRows * kQueryTileRows;
  return query_blocks(n_q, row_bytes, kPromptScoreBlockBytes, std::max(kPromptBlockMinRows, tiles));
}

// The same blocks in the reverse order of their sizes: under a causal mask the last block's
// queries see every key, so the remainder the last block takes would make the largest scores of
// all; first it sees the fewest.
std::vector<std::pair<int64_t, int64_t>> widest_first(const std::vector<std::pair<int64_t, int64_t>>& blocks) {
  std::vector<std::pair<int64_t, int64_t>> out;
  int64_t first = 0;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    out.emplace_back(first, it->second);
    first += it->second;
  }
  return out;
}

// Whether a fused request runs faster as the unfused products: many queries, whose score and
// value products take the packed kernel, on which a prompt pass's attention ran several times
// faster than ggml's fused kernel on the CPU (moss's 472-token prefill on one thread: 0.57 of the
// matrix peak fused, 0.96 unfused; a 2048-token chunk's attention 3.5 times faster), and whose
// blocks' scores stay small.
bool unfused_is_faster(int64_t n_q, int64_t row_bytes, const std::vector<std::pair<int64_t, int64_t>>& blocks) {
  return packed_products_for_rows(n_q) && blocks.front().second * row_bytes <= kMaxFusedBlockScoreBytes;
}

// attention_query_blocks_for_tests: 0, or the queries of every block.
std::atomic<int64_t> g_test_block_rows{0};

// The first `keys` columns of rows [first, first + n) of an additive mask [n_kv, rows, 1, L], as a
// view (the softmax reads it through its strides).
ggml_tensor* mask_block(ggml_context* ctx, ggml_tensor* mask, int64_t first, int64_t n, int64_t keys) {
  if (first == 0 && n == mask->ne[1] && keys == mask->ne[0]) return mask;
  return ggml_view_4d(ctx, mask, keys, n, mask->ne[2], mask->ne[3], mask->nb[1], mask->nb[2], mask->nb[3],
                      first * mask->nb[1]);
}

}  // namespace

ggml_tensor* attention_core(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                            float scale, bool flash, int64_t causal_past) {
  const int64_t n_q = q->ne[1], n_kv = k->ne[1];
  if (n_q == 1) {
    // A decode step's single query: one streaming pass over the cache beats both graphs below.
    if (ggml_tensor* out = decode_attention(ctx, q, k, v, mask, scale)) return out;
  }
  const int64_t row_bytes = n_kv * q->ne[2] * q->ne[3] * static_cast<int64_t>(sizeof(float));
  const int64_t test_rows = g_test_block_rows.load(std::memory_order_relaxed);
  std::vector<std::pair<int64_t, int64_t>> blocks;
  if (test_rows > 0) {
    for (int64_t first = 0; first < n_q; first += test_rows) {
      blocks.emplace_back(first, std::min(test_rows, n_q - first));
    }
  } else {
    blocks = prompt_blocks(n_q, row_bytes);
    if (causal_past >= 0) blocks = widest_first(blocks);
  }
  if (flash && test_rows == 0 && !unfused_is_faster(n_q, row_bytes, blocks)) {
    // A verify's or a short chunk's few queries: the one pass over the keys serves them all,
    // where the fused kernel reads the keys again for each query row and head.
    if (n_q <= kDecodeAttentionMaxQueries) {
      if (ggml_tensor* out = decode_attention(ctx, q, k, v, mask, scale)) return out;
    }
    ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, H, n_q, L]
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    return out;
  }
  ggml_tensor* kc = ggml_cont(ctx, k);
  ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v));  // [n_kv, hd, H_kv, L]
  // The products broadcast over heads, so grouped keys and values need no copies. The scores of
  // a long prompt's queries are made a block at a time: held all at once they outgrew the
  // weights of a small decoder.
  std::vector<ggml_tensor*> parts;
  for (const auto& [first, n] : blocks) {
    // Under a causal mask a block's queries see no key past its last one's own: the products
    // leave out those keys, whose weights would be zeros.
    const int64_t keys = causal_past >= 0 ? std::clamp(causal_past + first + n, int64_t{1}, n_kv) : n_kv;
    ggml_tensor* kb = keys == n_kv ? kc : ggml_view_4d(ctx, kc, kc->ne[0], keys, kc->ne[2], kc->ne[3], kc->nb[1],
                                                       kc->nb[2], kc->nb[3], 0);
    ggml_tensor* vb = keys == n_kv ? vt : ggml_view_4d(ctx, vt, keys, vt->ne[1], vt->ne[2], vt->ne[3], vt->nb[1],
                                                       vt->nb[2], vt->nb[3], 0);
    ggml_tensor* qb = n == n_q ? q : query_rows(ctx, q, first, n);
    ggml_tensor* kq = mul_mat_rows(ctx, kb, qb);  // [keys, n, H, L]
    kq = mask != nullptr ? softmax_rows_masked_inplace(ctx, kq, mask_block(ctx, mask, first, n, keys), scale)
                         : ggml_soft_max_ext_inplace(ctx, kq, nullptr, scale, 0.0f);
    parts.push_back(mul_mat_rows(ctx, vb, kq));  // [hd, n, H, L]
  }
  ggml_tensor* out = join_query_blocks(ctx, std::move(parts));  // [hd, n_q, H, L]
  return ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));    // [hd, H, n_q, L]
}

void attention_query_blocks_for_tests(int64_t rows) { g_test_block_rows.store(std::max<int64_t>(rows, 0)); }

ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int32_t n_heads) {
  const int64_t d = x->ne[0], n = x->ne[1], B = x->ne[2];
  ggml_tensor* h = ggml_reshape_4d(ctx, ggml_cont(ctx, x), d / n_heads, n_heads, n, B);  // [hd, H, n, B]
  return ggml_permute(ctx, h, 0, 2, 1, 3);                                              // [hd, n, H, B]
}

ggml_tensor* multi_head_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, const MhaWeights& w,
                                  int32_t n_heads, ggml_tensor* mask, bool flash) {
  const int64_t d = x->ne[0], n = x->ne[1], B = x->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(d / n_heads));
  // The projections take every sequence's rows at once; the output comes back in x's shape.
  auto project_out = [&](ggml_tensor* heads) {  // [hd, H, n, B]
    ggml_tensor* y = linear(ctx, w.out_w, ggml_reshape_2d(ctx, heads, d, n * B), w.out_b);
    return B == 1 ? y : ggml_reshape_3d(ctx, y, d, n, B);
  };
  auto rows = [&](ggml_tensor* t) {  // [c, len, B] → [c, len · B]
    return B == 1 ? t : ggml_reshape_2d(ctx, contiguous(ctx, t), t->ne[0], t->ne[1] * B);
  };
  auto sequences = [&](ggml_tensor* t, int64_t len) {  // [c, len · B] → [c, len, B]
    return B == 1 ? t : ggml_reshape_3d(ctx, t, t->ne[0], len, B);
  };
  if (mask == nullptr && packed_products_for_rows(n) && packed_products_for_rows(src->ne[1])) {
    // Long unmasked attention (an encoder's) runs its score and value products on the packed
    // kernel in cache-sized query blocks, several times faster than ggml's fused kernel on the
    // CPU, whichever `flash` asks for.
    const int64_t hd = d / n_heads, n_src = src->ne[1];
    ggml_tensor* q = ggml_reshape_4d(ctx, linear(ctx, w.q_w, rows(x), w.q_b), hd, n_heads, n, B);
    ggml_tensor* k = ggml_reshape_4d(ctx, linear(ctx, w.k_w, rows(src), w.k_b), hd, n_heads, n_src, B);
    ggml_tensor* v = ggml_reshape_4d(ctx, linear(ctx, w.v_w, rows(src), w.v_b), hd, n_heads, n_src, B);
    // The packed products read rows through any strides: the queries and keys stay where the
    // projections put them (a copy of each was a pass over a layer's activations); the values
    // are rows along positions, which only a transposing copy makes.
    q = ggml_permute(ctx, q, 0, 2, 1, 3);                  // [hd, n, H, B]
    k = ggml_permute(ctx, k, 0, 2, 1, 3);                  // [hd, n_src, H, B]
    v = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [n_src, hd, H, B]
    ggml_tensor* out = attention_in_query_blocks(ctx, q, k, v, nullptr, scale);  // [hd, n, H, B]
    return project_out(ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)));
  }
  ggml_tensor* q = split_heads(ctx, sequences(linear(ctx, w.q_w, rows(x), w.q_b), n), n_heads);
  ggml_tensor* k = split_heads(ctx, sequences(linear(ctx, w.k_w, rows(src), w.k_b), src->ne[1]), n_heads);
  ggml_tensor* v = split_heads(ctx, sequences(linear(ctx, w.v_w, rows(src), w.v_b), src->ne[1]), n_heads);
  ggml_tensor* m = mask != nullptr ? ggml_cast(ctx, mask, GGML_TYPE_F16) : nullptr;
  // The fused kernel reads contiguous heads.
  if (flash) {
    q = ggml_cont(ctx, q);
    k = ggml_cont(ctx, k);
    v = ggml_cont(ctx, v);
  }
  return project_out(attention_core(ctx, q, k, v, m, scale, flash));  // [hd, H, n, B]
}

TiledKeys pad_keys_to_tiles(ggml_context* ctx, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask) {
  // The score added to a padded key; softmax turns it into a weight of exactly zero.
  constexpr float kTiledKeyHidden = -1e30f;
  const int64_t T = k->ne[1];
  const int64_t T_k = (T + kKeyTileWidth - 1) / kKeyTileWidth * kKeyTileWidth;
  if (T_k == T) return {k, v, mask};
  const int pad = static_cast<int>(T_k - T);
  // 1 at every padded key index (i + 0.5 - T > 0), 0 elsewhere.
  ggml_tensor* padded = ggml_step(
      ctx, ggml_scale_bias(ctx, ggml_arange(ctx, 0.0f, static_cast<float>(T_k), 1.0f), 1.0f, 0.5f - static_cast<float>(T)));
  ggml_tensor* hidden = ggml_reshape_4d(ctx, ggml_scale(ctx, padded, kTiledKeyHidden), T_k, 1, 1, 1);
  return {ggml_pad(ctx, k, 0, pad, 0, 0), ggml_pad(ctx, v, pad, 0, 0, 0),
          mask == nullptr ? hidden : ggml_add(ctx, ggml_pad(ctx, mask, pad, 0, 0, 0), hidden)};
}

namespace {

// Parts of one tensor, in order along `dim`, joined pairwise so no part is copied more than
// log2(parts) times.
ggml_tensor* join_parts(ggml_context* ctx, std::vector<ggml_tensor*> parts, int dim) {
  while (parts.size() > 1) {
    std::vector<ggml_tensor*> joined;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) joined.push_back(concat_runs(ctx, parts[i], parts[i + 1], dim));
    if (parts.size() % 2 != 0) joined.push_back(parts.back());
    parts.swap(joined);
  }
  return parts.front();
}

// Planes [first, first + n) of a 4-D tensor along `dim` (2 or 3), as a view.
ggml_tensor* planes(ggml_context* ctx, ggml_tensor* t, int dim, int64_t first, int64_t n) {
  const int64_t ne2 = dim == 2 ? n : t->ne[2], ne3 = dim == 3 ? n : t->ne[3];
  return ggml_view_4d(ctx, t, t->ne[0], t->ne[1], ne2, ne3, t->nb[1], t->nb[2], t->nb[3], first * t->nb[dim]);
}

}  // namespace

ggml_tensor* attention_in_query_blocks(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                       ggml_tensor* mask, float scale, size_t block_bytes) {
  const int64_t T_q = q->ne[1], T_k = k->ne[1], H = q->ne[2], B = q->ne[3];
  // One head's scores in one lane.
  const int64_t plane_bytes = T_q * T_k * static_cast<int64_t>(sizeof(float));
  const int64_t budget = static_cast<int64_t>(block_bytes);
  // Blocks of whole heads and every query before blocks of queries: each product then takes all
  // the queries against a head's keys, where a query block packed the keys and values again for
  // a few rows each (an encoder's 1500 queries over 20 heads on 15 threads: half again as fast).
  if (B > 1 && plane_bytes * H * B > budget) {
    std::vector<ggml_tensor*> lanes;
    for (int64_t b = 0; b < B; ++b) {
      ggml_tensor* m = mask != nullptr && mask->ne[3] > 1 ? planes(ctx, mask, 3, b, 1) : mask;
      lanes.push_back(attention_in_query_blocks(ctx, planes(ctx, q, 3, b, 1), planes(ctx, k, 3, b, 1),
                                                planes(ctx, v, 3, b, 1), m, scale, block_bytes));
    }
    return join_parts(ctx, std::move(lanes), 3);
  }
  if (H > 1 && plane_bytes * H > budget) {
    const int64_t per_block = std::max<int64_t>(1, budget / plane_bytes);
    std::vector<ggml_tensor*> heads;
    for (int64_t h = 0; h < H; h += per_block) {
      const int64_t n = std::min(per_block, H - h);
      heads.push_back(attention_in_query_blocks(ctx, planes(ctx, q, 2, h, n), planes(ctx, k, 2, h, n),
                                                planes(ctx, v, 2, h, n), mask, scale, block_bytes));
    }
    return join_parts(ctx, std::move(heads), 2);
  }
  const int64_t row_bytes = T_k * H * B * static_cast<int64_t>(sizeof(float));
  std::vector<ggml_tensor*> parts;
  for (const auto& [first, n] : query_blocks(T_q, row_bytes, block_bytes)) {
    ggml_tensor* qb = n == T_q ? q : query_rows(ctx, q, first, n);
    ggml_tensor* scores = mul_mat_rows(ctx, k, qb);  // [T_k, n, H, B]
    if (mask != nullptr) scores = ggml_add(ctx, scores, mask);
    parts.push_back(softmax_times_values(ctx, scores, nullptr, v, scale));  // [D, n, H, B]
  }
  return join_query_blocks(ctx, std::move(parts));
}

ggml_tensor* softmax_times_values(ggml_context* ctx, ggml_tensor* scores, ggml_tensor* add, ggml_tensor* v,
                                  float scale) {
  const int64_t n1 = scores->ne[1], n2 = scores->ne[2], n3 = scores->ne[3];
  if (packed_products_for_rows(n1) && packed_panels_fit(v, n1, n2, n3)) {
    if (ggml_tensor* panels = softmax_rows_panels(ctx, scores, add, scale)) {
      if (ggml_tensor* out = packed_mul_mat_panels(ctx, v, panels, n1, n2, n3)) return out;
    }
  }
  ggml_tensor* probs = add != nullptr ? softmax_rows_plus(ctx, scores, add, scale) : softmax_rows(ctx, scores, scale);
  return mul_mat_rows(ctx, v, probs);
}

std::vector<std::pair<int64_t, int64_t>> query_blocks(int64_t T_q, int64_t row_bytes, size_t block_bytes,
                                                     int64_t min_rows) {
  // Whole register tiles of queries, and enough of them for the packed product.
  int64_t rows =
      std::max<int64_t>(static_cast<int64_t>(block_bytes) / std::max<int64_t>(row_bytes, 1), min_rows) /
      kQueryTileRows * kQueryTileRows;
  // Past kMaxQueryBlocks the blocks grow instead: a graph's size then stays bounded by its model,
  // and an input too long for its scores fails for want of memory, not of graph.
  const int64_t fewest_rows = (T_q + kMaxQueryBlocks - 1) / kMaxQueryBlocks;
  rows = std::max(rows, (fewest_rows + kQueryTileRows - 1) / kQueryTileRows * kQueryTileRows);
  if (rows >= T_q) rows = T_q;
  std::vector<std::pair<int64_t, int64_t>> blocks;
  for (int64_t first = 0, n = 0; first < T_q; first += n) {
    // The last block takes the remainder too, so no block falls below the packed product's rows.
    n = T_q - first < 2 * rows ? T_q - first : rows;
    blocks.emplace_back(first, n);
  }
  return blocks;
}

ggml_tensor* query_rows(ggml_context* ctx, ggml_tensor* t, int64_t first, int64_t n) {
  return ggml_view_4d(ctx, t, t->ne[0], n, t->ne[2], t->ne[3], t->nb[1], t->nb[2], t->nb[3], first * t->nb[1]);
}

ggml_tensor* join_query_blocks(ggml_context* ctx, std::vector<ggml_tensor*> parts) {
  return join_parts(ctx, std::move(parts), 1);
}

TiledKeys keys_for_score_products(ggml_context* ctx, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                                  int64_t n_queries) {
  if (packed_products_for_rows(n_queries)) return {k, v, mask};
  return pad_keys_to_tiles(ctx, k, v, mask);
}

}  // namespace transcribe
