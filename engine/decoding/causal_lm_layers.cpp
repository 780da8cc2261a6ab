// Per-layer graphs of the causal-LM decoders. Every builder runs the same pre-norm layer; they
// differ in how the new keys and values reach the cache and which cached positions the
// attention reads.

#include <algorithm>
#include <atomic>
#include <cmath>

#include "engine/blocks/attention.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/core/log.h"
#include "engine/decoding/causal_lm.h"

namespace transcribe::causal_lm {

namespace {

// A prompt's many rows take the packed product (F16 weights widened panel by panel); a decode
// step's few rows take ggml's, which reads each weight once.
ggml_tensor* mm(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) { return linear(ctx, w, x, nullptr); }

struct Qkv {
  ggml_tensor* q;  // [head_dim, n_head, n]  (rotated)
  ggml_tensor* k;  // [head_dim, n_head_kv, n] (rotated)
  ggml_tensor* v;  // [head_dim, n_head_kv, n]
};

// Norm, projections, per-head norms and rotary positions for n tokens (all lanes flattened).
Qkv project(ggml_context* ctx, ggml_tensor* x2d, const CausalLmLayerWeights& w, const CausalLmHparams& hp,
            ggml_tensor* positions) {
  const int64_t n = x2d->ne[1];
  ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x2d, hp.rms_eps), w.attn_norm);
  ggml_tensor* q = ggml_reshape_3d(ctx, mm(ctx, w.wq, h), hp.head_dim, hp.n_head, n);
  ggml_tensor* k = ggml_reshape_3d(ctx, mm(ctx, w.wk, h), hp.head_dim, hp.n_head_kv, n);
  ggml_tensor* v = ggml_reshape_3d(ctx, mm(ctx, w.wv, h), hp.head_dim, hp.n_head_kv, n);
  if (w.q_norm != nullptr) q = ggml_mul(ctx, ggml_rms_norm(ctx, q, hp.rms_eps), w.q_norm);
  if (w.k_norm != nullptr) k = ggml_mul(ctx, ggml_rms_norm(ctx, k, hp.rms_eps), w.k_norm);
  q = ggml_rope_ext(ctx, q, positions, nullptr, hp.head_dim, GGML_ROPE_TYPE_NEOX, hp.rope_n_ctx_orig,
                    hp.rope_freq_base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  k = ggml_rope_ext(ctx, k, positions, nullptr, hp.head_dim, GGML_ROPE_TYPE_NEOX, hp.rope_n_ctx_orig,
                    hp.rope_freq_base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  ggml_set_name(q, "attn_q_rope");
  ggml_set_name(k, "attn_k_rope");
  return {q, k, v};
}

// q [hd, n_q, H, L]; k, v [hd, n_kv, H_kv, L] (views of the cache allowed); mask F16
// [n_kv, n_q, 1, L]. Returns [hd · H, n_q, L].
// With kCausalPromptMask in `flags` the queries are the view's last n_q keys under a causal mask.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const CausalLmHparams& hp, bool flash, uint64_t flags = 0) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(hp.head_dim));
  const int64_t n_q = q->ne[1], L = q->ne[3];
  const int64_t causal_past = (flags & kCausalPromptMask) != 0 ? k->ne[1] - n_q : -1;
  ggml_tensor* out = attention_core(ctx, q, k, v, mask, scale, flash, causal_past);  // [hd, H, n_q, L]
  return ggml_reshape_3d(ctx, out, static_cast<int64_t>(hp.head_dim) * hp.n_head, n_q, L);
}

// The most rows a prompt's feed-forward takes at once. At 2048 rows of an 8192-wide layer the
// gate-and-up product alone held 128 MiB and its SwiGLU 64 more, the largest share of a prompt's
// compute buffer; at 512 a piece's weights are still read against hundreds of rows.
constexpr int64_t kFeedForwardPieceRows = 512;
std::atomic<int64_t> g_test_piece_rows{0};

int64_t feed_forward_piece_rows() {
  const int64_t test = g_test_piece_rows.load();
  return test > 0 ? test : kFeedForwardPieceRows;
}

// Rows [first, first + n) of a contiguous [width, rows] tensor.
ggml_tensor* row_range(ggml_context* ctx, ggml_tensor* t, int64_t first, int64_t n) {
  return ggml_view_2d(ctx, t, t->ne[0], n, t->nb[1], static_cast<size_t>(first) * t->nb[1]);
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* f, ggml_tensor* residual, const CausalLmLayerWeights& w) {
  return linear_add(ctx, w.ffn_down, ggml_swiglu(ctx, mm(ctx, w.ffn_gate_up, f)), nullptr, residual);
}

ggml_tensor* finish_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* attn, const CausalLmLayerWeights& w,
                          const CausalLmHparams& hp, bool last_only) {
  ggml_tensor* cur = linear_add(ctx, w.wo, attn, nullptr, x);
  if (last_only && cur->ne[1] > 1) {
    cur = ggml_cont(ctx, ggml_view_2d(ctx, cur, cur->ne[0], 1, cur->nb[1], (cur->ne[1] - 1) * cur->nb[1]));
  }
  ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, cur, hp.rms_eps), w.ffn_norm);
  if (w.ffn_norm_extra != nullptr) f = ggml_mul(ctx, f, w.ffn_norm_extra);
  const int64_t n = cur->ne[1], most = feed_forward_piece_rows();
  if (n <= most || !ggml_is_contiguous(cur)) return feed_forward(ctx, f, cur, w);
  // A long prompt's feed-forward in pieces of rows, one after another, each written back over its
  // rows of the residual (which nothing reads again): a piece's gate-and-up product and SwiGLU are
  // all that is held at once. Pieces of equal size keep every one on the product the whole would
  // take, and each row's sums are its own, so the bits are the same.
  const int64_t pieces = (n + most - 1) / most;
  ggml_tensor* out = cur;
  for (int64_t p = 0; p < pieces; ++p) {
    const int64_t first = n * p / pieces, rows = n * (p + 1) / pieces - first;
    ggml_tensor* piece = feed_forward(ctx, row_range(ctx, f, first, rows), row_range(ctx, cur, first, rows), w);
    out = ggml_set_2d_inplace(ctx, out, piece, out->nb[1], static_cast<size_t>(first) * out->nb[1]);
  }
  return out;
}

int64_t kv_width(const CausalLmHparams& hp) { return static_cast<int64_t>(hp.n_head_kv) * hp.head_dim; }

// The cached K or V of layer il as [hd, H_kv, n_kv, lanes] (lane stride = capacity rows).
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* t, const CausalLmHparams& hp, const CausalLmKvCache& cache,
                        int32_t il, int32_t lane0, int32_t n_lanes_view, int32_t n_kv) {
  const size_t es = ggml_element_size(t);
  const int64_t w = kv_width(hp);
  const size_t offset = ((static_cast<size_t>(il) * cache.n_seq + lane0) * cache.capacity) * w * es;
  return ggml_view_4d(ctx, t, hp.head_dim, hp.n_head_kv, n_kv, n_lanes_view, hp.head_dim * es, w * es,
                      static_cast<size_t>(cache.capacity) * w * es, offset);
}

// Layer il's rows as [kv_width, capacity, n_seq] for the row scatter.
ggml_tensor* cache_rows(ggml_context* ctx, ggml_tensor* t, const CausalLmHparams& hp, const CausalLmKvCache& cache,
                        int32_t il) {
  const size_t es = ggml_element_size(t);
  const int64_t w = kv_width(hp);
  const size_t lane_bytes = static_cast<size_t>(cache.capacity) * w * es;
  return ggml_view_3d(ctx, t, w, cache.capacity, cache.n_seq, w * es, lane_bytes,
                      static_cast<size_t>(il) * cache.n_seq * lane_bytes);
}

// For q/k/v [hd, H, n, L]: the attention layout [hd, n, H, L].
ggml_tensor* heads_major(ggml_context* ctx, ggml_tensor* t) { return ggml_permute(ctx, t, 0, 2, 1, 3); }

}  // namespace

void feed_forward_pieces_for_tests(int64_t rows) { g_test_piece_rows.store(std::max<int64_t>(rows, 0)); }

ggml_tensor* build_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayerWeights& w,
                           const CausalLmHparams& hp, const CausalLmKvCache& cache, int32_t il, int32_t n_tokens,
                           ggml_tensor* mask, ggml_tensor* positions, uint64_t flags, int32_t n_lanes) {
  const int32_t lane = static_cast<int32_t>(flags >> 32);
  if (n_tokens > cache.capacity || lane < 0 || lane >= std::max(n_lanes, 1)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "causal_lm block_prefill: %d tokens do not fit lane %d of the cache (capacity %d)",
                   n_tokens, lane, cache.capacity);
    return nullptr;
  }
  Qkv p = project(ctx, x, w, hp, positions);
  const int64_t kw = kv_width(hp);
  const size_t start = (static_cast<size_t>(il) * n_lanes + lane) * cache.capacity * kw;
  for (auto [src, dst] : {std::pair{p.k, cache.k}, std::pair{p.v, cache.v}}) {
    ggml_tensor* block = ggml_view_1d(ctx, dst, kw * n_tokens, start * ggml_element_size(dst));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, src, block));
  }
  const size_t es = ggml_element_size(cache.k);
  auto read_back = [&](ggml_tensor* t) {
    return ggml_view_4d(ctx, t, hp.head_dim, hp.n_head_kv, n_tokens, 1, hp.head_dim * es, kw * es,
                        static_cast<size_t>(n_tokens) * kw * es, start * es);
  };
  ggml_tensor* q = heads_major(ctx, ggml_reshape_4d(ctx, p.q, hp.head_dim, hp.n_head, n_tokens, 1));
  ggml_tensor* attn = attend(ctx, q, heads_major(ctx, read_back(cache.k)), heads_major(ctx, read_back(cache.v)), mask,
                             hp, (flags & kCausalFlash) != 0, flags);
  return finish_layer(ctx, x, ggml_reshape_2d(ctx, attn, attn->ne[0], n_tokens), w, hp,
                      (flags & kCausalLastTokenOnly) != 0);
}

ggml_tensor* build_verify(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayerWeights& w,
                          const CausalLmHparams& hp, const CausalLmKvCache& cache, int32_t il, int32_t n_tokens,
                          int32_t n_kv, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row_idx,
                          uint64_t flags) {
  if (n_kv > cache.capacity || n_kv < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "causal_lm block_step: n_kv=%d outside the cache (capacity %d)", n_kv,
                   cache.capacity);
    return nullptr;
  }
  Qkv p = project(ctx, x, w, hp, positions);
  const int64_t kw = kv_width(hp);
  for (auto [src, dst] : {std::pair{p.k, cache.k}, std::pair{p.v, cache.v}}) {
    ggml_tensor* rows = cache_rows(ctx, dst, hp, cache, il);  // [kw, capacity, n_seq]
    ggml_tensor* src3 = ggml_reshape_3d(ctx, contiguous(ctx, src), kw, n_tokens, 1);
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, ggml_view_3d(ctx, rows, kw, cache.capacity, 1, rows->nb[1],
                                                                   rows->nb[2], 0),
                                                src3, row_idx));
  }
  ggml_tensor* q = heads_major(ctx, ggml_reshape_4d(ctx, p.q, hp.head_dim, hp.n_head, n_tokens, 1));
  ggml_tensor* k = heads_major(ctx, cache_view(ctx, cache.k, hp, cache, il, 0, 1, n_kv));
  ggml_tensor* v = heads_major(ctx, cache_view(ctx, cache.v, hp, cache, il, 0, 1, n_kv));
  ggml_tensor* attn = attend(ctx, q, k, v, mask, hp, (flags & 0xFF) != 0, flags);
  return finish_layer(ctx, x, ggml_reshape_2d(ctx, attn, attn->ne[0], n_tokens), w, hp, false);
}

ggml_tensor* build_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayerWeights& w,
                        const CausalLmHparams& hp, const CausalLmKvCache& cache, int32_t il, int32_t n_kv,
                        ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row_idx, uint64_t flags) {
  return build_verify(ctx, gf, x, w, hp, cache, il, 1, n_kv, mask, positions, row_idx, flags);
}

ggml_tensor* build_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayerWeights& w,
                                   const CausalLmHparams& hp, const CausalLmKvCache& cache, int32_t il,
                                   int32_t n_tokens, int32_t n_seq, ggml_tensor* mask, ggml_tensor* positions,
                                   ggml_tensor* row_idx, uint64_t flags) {
  if ((flags & 0xFF) == 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "causal_lm block_prefill_batched: non-flash unsupported");
    return nullptr;
  }
  const int32_t n_kv = static_cast<int32_t>(mask->ne[0]);
  if (n_seq != cache.n_seq || n_kv > cache.capacity) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "causal_lm block_prefill_batched: %d lanes x %d positions do not fit the cache",
                   n_seq, n_kv);
    return nullptr;
  }
  const int64_t hidden = x->ne[0];
  ggml_tensor* x2 = ggml_reshape_2d(ctx, x, hidden, static_cast<int64_t>(n_tokens) * n_seq);
  Qkv p = project(ctx, x2, w, hp, positions);  // lanes flattened with the tokens
  const int64_t kw = kv_width(hp);
  for (auto [src, dst] : {std::pair{p.k, cache.k}, std::pair{p.v, cache.v}}) {
    ggml_tensor* src3 = ggml_reshape_3d(ctx, contiguous(ctx, src), kw, n_tokens, n_seq);
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, cache_rows(ctx, dst, hp, cache, il), src3, row_idx));
  }
  ggml_tensor* q = heads_major(ctx, ggml_reshape_4d(ctx, p.q, hp.head_dim, hp.n_head, n_tokens, n_seq));
  ggml_tensor* k = heads_major(ctx, cache_view(ctx, cache.k, hp, cache, il, 0, n_seq, n_kv));
  ggml_tensor* v = heads_major(ctx, cache_view(ctx, cache.v, hp, cache, il, 0, n_seq, n_kv));
  ggml_tensor* attn = attend(ctx, q, k, v, mask, hp, true, flags);  // [hd · H, n_tokens, n_seq]
  ggml_tensor* out = finish_layer(ctx, x2, ggml_reshape_2d(ctx, attn, attn->ne[0], static_cast<int64_t>(n_tokens) * n_seq),
                                  w, hp, false);
  return ggml_reshape_3d(ctx, out, hidden, n_tokens, n_seq);
}

ggml_tensor* build_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayerWeights& w,
                                const CausalLmHparams& hp, const CausalLmKvCache& cache, int32_t il, int32_t n_kv,
                                int32_t n_seq, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row_idx,
                                uint64_t flags) {
  if ((flags & 0xFF) == 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "causal_lm block_step_batched: non-flash path unsupported");
    return nullptr;
  }
  if (n_seq != cache.n_seq || n_kv > cache.capacity || n_kv < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "causal_lm block_step_batched: %d lanes x %d positions do not fit the cache",
                   n_seq, n_kv);
    return nullptr;
  }
  Qkv p = project(ctx, x, w, hp, positions);  // x [hidden, n_seq]: one token per lane
  const int64_t kw = kv_width(hp);
  for (auto [src, dst] : {std::pair{p.k, cache.k}, std::pair{p.v, cache.v}}) {
    ggml_tensor* src3 = ggml_reshape_3d(ctx, contiguous(ctx, src), kw, 1, n_seq);
    ggml_tensor* idx = ggml_reshape_2d(ctx, row_idx, 1, n_seq);
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, cache_rows(ctx, dst, hp, cache, il), src3, idx));
  }
  ggml_tensor* q = heads_major(ctx, ggml_reshape_4d(ctx, p.q, hp.head_dim, hp.n_head, 1, n_seq));
  ggml_tensor* k = heads_major(ctx, cache_view(ctx, cache.k, hp, cache, il, 0, n_seq, n_kv));
  ggml_tensor* v = heads_major(ctx, cache_view(ctx, cache.v, hp, cache, il, 0, n_seq, n_kv));
  ggml_tensor* m = ggml_reshape_4d(ctx, mask, mask->ne[0], 1, 1, n_seq);
  ggml_tensor* attn = attend(ctx, q, k, v, m, hp, true);  // [hd · H, 1, n_seq]
  return finish_layer(ctx, x, ggml_reshape_2d(ctx, attn, attn->ne[0], n_seq), w, hp, false);
}

}  // namespace transcribe::causal_lm
