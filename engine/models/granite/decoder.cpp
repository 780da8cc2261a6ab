/*
 * Builds ggml graphs for a language model that reads audio features in place of some token
 * embeddings: a prefill over the whole prompt and a step for one new token, each for a single
 * sequence or for several lanes. All four stack decoder_layer, which stores keys and values in a
 * shared cache and reads them back through views, and end in decoder_head. Nothing is computed
 * here: the caller allocates the graph, fills the returned inputs and runs it. The prefill has to
 * run before the steps that rely on its cache rows.
 */
#include "engine/models/granite/decoder.h"

#include <cmath>
#include <string>

#include "engine/blocks/attention.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/core/dump.h"
#include "engine/core/log.h"

namespace transcribe::granite {
namespace {

// Node capacities of the graphs. ggml asserts when a graph outgrows its capacity, so added layers
// or operations must still fit.
constexpr int kPrefillNodes = 16384;
constexpr int kStepNodes = 8192;

// The input flag makes the allocator give the tensor memory that the caller can fill before
// compute. A null name leaves it unnamed.
ggml_tensor* dec_input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
  const std::vector<int64_t> dims(ne);
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(dims.size()), dims.data());
  if (name != nullptr) ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor* named(ggml_tensor* t, const char* name) {
  if (t != nullptr && name != nullptr) ggml_set_name(t, name);
  return t;
}

// NeoX rotation over all of head_dim, as the model was trained: base rope_theta, context
// max_position_embeddings, no frequency scaling or extrapolation.
ggml_tensor* rotate(ggml_context* ctx, ggml_tensor* t, ggml_tensor* positions, const DecoderShape& d) {
  return ggml_rope_ext(ctx, t, positions, nullptr, d.head_dim, GGML_ROPE_TYPE_NEOX, d.max_position_embeddings,
                       d.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// The layer's cached K or V as [hd, n_kv_heads, n_kv, lanes].
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* t, const DecoderShape& d, const CausalLmKvCache& kv, int32_t il,
                        int32_t n_kv) {
  const size_t es = ggml_element_size(t);
  const int64_t kw = int64_t{d.n_kv_heads} * d.head_dim;
  // The cache is ordered by layer, then lane, then position. With capacity 100, kw 512 and 2-byte
  // elements a lane takes 102400 bytes; with 2 lanes, layer 3 starts at 3 * 2 * 102400 = 614400.
  const size_t lane = static_cast<size_t>(kv.capacity) * kw * es;
  return ggml_view_4d(ctx, t, d.head_dim, d.n_kv_heads, n_kv, kv.n_seq, d.head_dim * es, kw * es, lane,
                      static_cast<size_t>(il) * kv.n_seq * lane);
}

// Swaps the head and position dimensions, [hd, heads, n, L] to [hd, n, heads, L]. It is only a
// view, so the data is no longer contiguous.
ggml_tensor* heads_major(ggml_context* ctx, ggml_tensor* t) { return ggml_permute(ctx, t, 0, 2, 1, 3); }

std::string dec_block_name(int il) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "dec.block.%d.out", il);
  return buf;
}

}  // namespace

// Takes x as [D, n, L], with n positions in each of L lanes, and returns the same shape, or [D, 1,
// L] with last_only. Attention and feed-forward each normalise their input and add their output,
// scaled by residual_multiplier, to the running sum. A null return means the cache does not fit,
// and the caller must drop the graph.
ggml_tensor* decoder_layer(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const DecoderLayerWeights& w,
                           const DecoderShape& d, ggml_tensor* positions, ggml_tensor* mask, const LayerCache& cache,
                           bool flash, bool packed_ffn, bool last_only) {
  const int64_t D = x->ne[0], n = x->ne[1], L = x->ne[2], rows = n * L;
  const int64_t hd = d.head_dim, kw = int64_t{d.n_kv_heads} * hd;
  // Lanes are folded into rows, as norms and linear layers treat each row alone.
  ggml_tensor* x2 = ggml_reshape_2d(ctx, x, D, rows);
  ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x2, d.rms_norm_eps), w.norm_attn);
  ggml_tensor* q = linear(ctx, w.q, h, nullptr);
  ggml_tensor* k = linear(ctx, w.k, h, nullptr);
  ggml_tensor* v = linear(ctx, w.v, h, nullptr);
  // Positions per row rotate the rows as one sequence; positions per token are shared by lanes.
  const bool per_row = ggml_nelements(positions) == rows;
  // ggml wants one position per entry of the third dimension. A batched step has n = 1 and L = B,
  // so its B positions match the rows and each lane gets its own; a batched prefill passes T
  // positions for T * B rows, and the lanes share them.
  auto rope = [&](ggml_tensor* t, int64_t heads) {
    t = per_row ? rotate(ctx, ggml_reshape_3d(ctx, t, hd, heads, rows), positions, d)
                : rotate(ctx, ggml_reshape_4d(ctx, t, hd, heads, n, L), positions, d);
    return ggml_reshape_4d(ctx, t, hd, heads, n, L);
  };
  q = rope(q, d.n_heads);
  k = rope(k, d.n_kv_heads);
  // Values are not rotated: position enters attention only through the match of queries and keys.
  v = ggml_reshape_4d(ctx, v, hd, d.n_kv_heads, n, L);
  ggml_tensor* keys = k;
  ggml_tensor* values = v;
  if (cache.kv != nullptr) {
    const CausalLmKvCache& kv = *cache.kv;
    // Without row indices the prompt fills the cache from position 0, so exactly n entries are
    // visible. With them the caller says how far to look.
    const int32_t n_kv = cache.rows == nullptr ? static_cast<int32_t>(n) : cache.n_kv;
    if (kv.k == nullptr || n_kv > kv.capacity || L != kv.n_seq) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "granite decoder: %lld lanes x %d positions do not fit the cache",
                     static_cast<long long>(L), n_kv);
      return nullptr;
    }
    const size_t lane_bytes = static_cast<size_t>(kv.capacity) * kw * ggml_element_size(kv.k);
    for (auto [src, dst] : {std::pair{k, kv.k}, std::pair{v, kv.v}}) {
      // Heads are merged into rows of kw values, the row format of the cache.
      ggml_tensor* src3 = ggml_reshape_3d(ctx, ggml_cont(ctx, src), kw, n, L);
      const size_t layer_off = static_cast<size_t>(cache.layer) * kv.n_seq * lane_bytes;
      if (cache.rows == nullptr) {
        // The write is added to the graph at once because the views read below do not depend on it
        // in ggml's eyes; ggml runs nodes in the order they were added, so a later write would let
        // attention read stale rows. This plain copy covers kw * n elements and therefore works
        // for one lane only.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, src3, ggml_view_1d(ctx, dst, kw * n, layer_off)));
      } else {
        // Here the view spans the full capacity, and each lane has its own n target rows, counted
        // from the start of that lane.
        ggml_tensor* all = ggml_view_3d(ctx, dst, kw, kv.capacity, kv.n_seq, kw * ggml_element_size(dst), lane_bytes,
                                        layer_off);
        ggml_tensor* idx = ggml_reshape_2d(ctx, cache.rows, n, L);
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, all, src3, idx));
      }
    }
    // Attention reads from the cache, not from the fresh tensors, so a step also sees the tokens
    // before it.
    keys = cache_view(ctx, kv.k, d, kv, cache.layer, n_kv);
    values = cache_view(ctx, kv.v, d, kv, cache.layer, n_kv);
  }
  ggml_tensor* attn = attention_core(ctx, heads_major(ctx, q), heads_major(ctx, keys), heads_major(ctx, values), mask,
                                     d.attention_multiplier, flash);  // [hd, heads, n, L]
  attn = ggml_reshape_2d(ctx, contiguous(ctx, attn), hd * d.n_heads, rows);
  ggml_tensor* cur = ggml_add(ctx, x2, ggml_scale(ctx, linear(ctx, w.o, attn, nullptr), d.residual_multiplier));
  int64_t kept = n;
  // Attention has already used and cached every row, so only the last one per lane has to go on.
  // For n = 10 the view starts at row 9 and moves 10 rows per lane.
  if (last_only && n > 1) {
    cur = ggml_cont(ctx, ggml_view_3d(ctx, ggml_reshape_3d(ctx, cur, D, n, L), D, 1, L, cur->nb[1], n * cur->nb[1],
                                      (n - 1) * cur->nb[1]));
    cur = ggml_reshape_2d(ctx, cur, D, L);
    kept = 1;
  }
  ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, cur, d.rms_norm_eps), w.norm_ffn);
  // ggml_swiglu multiplies the SiLU of the first half of its input by the second half, so one
  // packed product replaces the separate gate and up products. Without a packed matrix the
  // separate ones are used.
  ggml_tensor* g = packed_ffn && w.gate_up != nullptr
                       ? ggml_swiglu(ctx, linear(ctx, w.gate_up, f, nullptr))
                       : ggml_mul(ctx, ggml_silu(ctx, linear(ctx, w.gate, f, nullptr)), linear(ctx, w.up, f, nullptr));
  cur = ggml_add(ctx, cur, ggml_scale(ctx, linear(ctx, w.down, g, nullptr), d.residual_multiplier));
  return ggml_reshape_3d(ctx, cur, D, kept, L);
}

// Normalises the rows and projects them to vocabulary scores. normed, if given, receives the
// tensor between the two.
ggml_tensor* decoder_head(ggml_context* ctx, const DecoderWeights& w, const DecoderShape& d, ggml_tensor* x,
                          ggml_tensor** normed) {
  ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, d.rms_norm_eps), w.output_norm);
  if (normed != nullptr) *normed = h;
  ggml_tensor* logits = linear(ctx, w.head(), h, nullptr);
  // A scaling of 8 multiplies the logits by 0.125. Values of zero or less are ignored, which also
  // avoids dividing by zero, and 1 would only add a useless node.
  return d.logits_scaling > 0 && d.logits_scaling != 1.0f ? ggml_scale(ctx, logits, 1.0f / d.logits_scaling) : logits;
}

// The prompt is text, audio, text: prefix 4, n_audio 100 and suffix 6 require T = 110. Each
// rejected argument is logged and returns a result with no graph set. The cache must have a single
// lane.
PrefillGraph build_prefill(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                           const CausalLmKvCache& kv, int32_t T, int32_t n_audio, int32_t prefix, int32_t suffix,
                           bool flash) {
  PrefillGraph g;
  const DecoderShape& d = hp.dec;
  if (ctx == nullptr || T <= 0 || n_audio <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", T, n_audio);
    return g;
  }
  if (prefix < 0 || suffix < 0 || prefix + n_audio + suffix != T) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", prefix,
                   n_audio, suffix, T);
    return g;
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite decoder: kv_cache not initialized");
    return g;
  }
  if (T > kv.capacity) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, kv.capacity);
    return g;
  }
  const int64_t D = d.hidden_size;
  // Covers all T rows, audio slots included. Those slots are looked up too, so their ids must lie
  // within the embedding table.
  g.input_ids = dec_input(ctx, GGML_TYPE_I32, {T}, "dec.input_ids");
  g.audio = dec_input(ctx, GGML_TYPE_F32, {D, n_audio}, "dec.audio_features");
  g.positions = dec_input(ctx, GGML_TYPE_I32, {T}, "dec.positions");
  g.mask = dec_input(ctx, GGML_TYPE_F16, {T, T}, "dec.attn_mask");
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (gf == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite decoder: ggml_new_graph_custom failed");
    return g;
  }
  g.token_emb = named(ggml_get_rows(ctx, w.dec.token_embd, g.input_ids), "dec.token_emb");  // [D, T]
  const size_t row = g.token_emb->nb[1];
  // The placeholders' own embeddings are discarded: the audio rows take their slots.
  ggml_tensor* x = g.audio;
  if (prefix > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, g.token_emb, D, prefix, row, 0), x, 1);
  // The suffix skips the placeholder rows: with prefix 4 and 100 audio rows it is read from row
  // 104 on.
  if (suffix > 0) {
    x = ggml_concat(ctx, x, ggml_view_2d(ctx, g.token_emb, D, suffix, row, static_cast<size_t>(prefix + n_audio) * row),
                    1);
  }
  g.audio_injected = named(x, "dec.audio_injected");
  // Scaling comes after the join, so the audio rows are multiplied as well; the batched prefill
  // keeps the same order.
  x = ggml_scale(ctx, x, d.embedding_multiplier);
  const int32_t nl = d.n_layers;
  // Only the last row's logits are read: the last layer's feed-forward runs on that row alone,
  // unless the dumps want every row of it.
  const bool trim_last = !dump_enabled();
  for (int32_t il = 0; il < nl; ++il) {
    const LayerCache cache{.kv = &kv, .layer = il};
    x = decoder_layer(ctx, gf, x, w.dec.layers[static_cast<size_t>(il)], d, g.positions, g.mask, cache, flash,
                      /*packed_ffn=*/false, trim_last && il == nl - 1);
    if (x == nullptr) return PrefillGraph{};
    x = named(ggml_reshape_2d(ctx, x, D, x->ne[1]), dec_block_name(il).c_str());
    if (il == 0) g.block0 = x;
    // For 40 layers this is index 20. With a single layer all three handles point to the same
    // tensor.
    if (il == nl / 2) g.block_mid = x;
    if (il == nl - 1) g.block_last = x;
  }
  // Works in both cases: a trimmed last layer leaves one row and picks index 0, an untrimmed one
  // picks T - 1.
  ggml_tensor* last = ggml_view_2d(ctx, x, D, 1, x->nb[1], static_cast<size_t>(x->ne[1] - 1) * x->nb[1]);
  ggml_tensor* logits = decoder_head(ctx, w.dec, d, last, &g.before_head);
  named(g.before_head, "dec.out_before_head");
  g.logits = named(ggml_reshape_1d(ctx, logits, logits->ne[0]), "dec.logits_raw");
  // Marked as output so that the allocator does not reuse its memory before the caller reads it.
  ggml_set_output(g.logits);
  ggml_build_forward_expand(gf, g.logits);
  g.graph = gf;
  return g;
}

// Token, position, cache row and mask are all inputs, so one graph can serve many steps as long as
// the rows fit in n_kv. The view always spans n_kv rows, so the mask must hide those not yet
// written: after a 110-row prompt with n_kv = 256, the first step writes row 110 and hides 111 to
// 255.
speech_lm::Step build_step(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                           const CausalLmKvCache& kv, int32_t n_kv, bool flash) {
  speech_lm::Step g;
  const DecoderShape& d = hp.dec;
  if (ctx == nullptr || n_kv <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite step: invalid arg (max_n_kv=%d)", n_kv);
    return g;
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite step: kv_cache not initialized");
    return g;
  }
  if (n_kv > kv.capacity) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, kv.capacity);
    return g;
  }
  g.input_ids = dec_input(ctx, GGML_TYPE_I32, {1}, "step.input_id");
  g.positions = dec_input(ctx, GGML_TYPE_I32, {1}, "step.position");
  g.kv_idx = dec_input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
  g.mask = dec_input(ctx, GGML_TYPE_F16, {n_kv, 1}, "step.mask");
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (gf == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite step: ggml_new_graph_custom failed");
    return speech_lm::Step{};
  }
  ggml_tensor* x = ggml_scale(ctx, ggml_get_rows(ctx, w.dec.token_embd, g.input_ids), d.embedding_multiplier);
  for (int32_t il = 0; il < d.n_layers; ++il) {
    const LayerCache cache{.kv = &kv, .layer = il, .rows = g.kv_idx, .n_kv = n_kv};
    x = decoder_layer(ctx, gf, x, w.dec.layers[static_cast<size_t>(il)], d, g.positions, g.mask, cache, flash,
                      /*packed_ffn=*/true);
    if (x == nullptr) return speech_lm::Step{};
  }
  g.logits = named(decoder_head(ctx, w.dec, d, ggml_reshape_2d(ctx, x, x->ne[0], 1)), "step.logits");
  g.argmax = named(ggml_argmax(ctx, g.logits), "step.argmax");
  ggml_set_output(g.logits);
  ggml_set_output(g.argmax);
  // Expanding from argmax is enough, since it depends on the logits and they on every layer.
  ggml_build_forward_expand(gf, g.argmax);
  g.graph = gf;
  return g;
}

PrefillBatchedGraph build_prefill_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                          const CausalLmKvCache& kv, int32_t T, int32_t n_audio_max, int32_t B,
                                          bool flash) {
  PrefillBatchedGraph g;
  const DecoderShape& d = hp.dec;
  // This path accepts only flash attention, and the lane count must equal the cache's, because the
  // cache offsets are computed from it.
  if (!flash || ctx == nullptr || T < 1 || n_audio_max < 1 || B < 1 || kv.k == nullptr || B != kv.n_seq ||
      T > kv.capacity) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite prefill(batched): invalid arg");
    return g;
  }
  const int64_t D = d.hidden_size, rows = int64_t{T} * B;
  g.input_ids = dec_input(ctx, GGML_TYPE_I32, {T, B}, nullptr);
  g.audio = dec_input(ctx, GGML_TYPE_F32, {D, rows}, nullptr);
  // One factor per row, spread over all D values: 1 keeps the token embedding, 0 clears a
  // placeholder. The audio is added to every row, so the caller must put zeros in the text rows of
  // audio.
  g.keep = dec_input(ctx, GGML_TYPE_F32, {1, rows}, nullptr);
  g.positions = dec_input(ctx, GGML_TYPE_I32, {T}, nullptr);
  g.mask = dec_input(ctx, GGML_TYPE_F16, {T, T}, nullptr);
  g.rows = dec_input(ctx, GGML_TYPE_I64, {T, B}, nullptr);
  // The last real row of each lane, counted within the lane. Prompts of 90 and 110 rows padded at
  // the end to T = 110 use 89 and 109.
  g.last = dec_input(ctx, GGML_TYPE_I32, {1, B}, nullptr);
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (gf == nullptr) return g;
  ggml_tensor* x = ggml_get_rows(ctx, w.dec.token_embd, ggml_reshape_1d(ctx, g.input_ids, rows));  // [D, T·B]
  x = ggml_scale(ctx, ggml_add(ctx, ggml_mul(ctx, x, g.keep), g.audio), d.embedding_multiplier);
  x = ggml_reshape_3d(ctx, x, D, T, B);
  // The last layer is not trimmed here: trimming keeps row T - 1, which is padding in a shorter
  // lane.
  for (int32_t il = 0; il < d.n_layers; ++il) {
    const LayerCache cache{.kv = &kv, .layer = il, .rows = g.rows, .n_kv = T};
    x = decoder_layer(ctx, gf, x, w.dec.layers[static_cast<size_t>(il)], d, g.positions, g.mask, cache, flash,
                      /*packed_ffn=*/true);
    if (x == nullptr) return PrefillBatchedGraph{};
  }
  ggml_tensor* picked = ggml_get_rows(ctx, x, g.last);  // [D, 1, B]
  g.logits = decoder_head(ctx, w.dec, d, ggml_reshape_2d(ctx, picked, D, B));
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_output(g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  g.graph = gf;
  return g;
}

// Like build_step, but each lane has its own token, position, cache row and mask, so lanes may be
// at different lengths. All share the window n_kv, which must reach the furthest lane.
speech_lm::Step build_step_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                   const CausalLmKvCache& kv, int32_t n_kv, int32_t B, bool flash) {
  speech_lm::Step g;
  const DecoderShape& d = hp.dec;
  if (!flash || ctx == nullptr || n_kv < 1 || B < 1 || kv.k == nullptr || B != kv.n_seq || n_kv > kv.capacity) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite step(batched): invalid arg");
    return g;
  }
  g.input_ids = dec_input(ctx, GGML_TYPE_I32, {B}, nullptr);
  g.positions = dec_input(ctx, GGML_TYPE_I32, {B}, nullptr);
  g.kv_idx = dec_input(ctx, GGML_TYPE_I64, {1, B}, nullptr);
  // The lane is the fourth dimension, as in the attention tensors, and the 1 before it spreads the
  // mask over the heads.
  g.mask = dec_input(ctx, GGML_TYPE_F16, {n_kv, 1, 1, B}, nullptr);
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (gf == nullptr) return g;
  ggml_tensor* x = ggml_scale(ctx, ggml_get_rows(ctx, w.dec.token_embd, g.input_ids), d.embedding_multiplier);
  // Puts the tokens in the lane dimension. Left as [D, B], they would count as B positions of one
  // lane and fail the cache check for B > 1.
  x = ggml_reshape_3d(ctx, x, x->ne[0], 1, B);
  for (int32_t il = 0; il < d.n_layers; ++il) {
    const LayerCache cache{.kv = &kv, .layer = il, .rows = g.kv_idx, .n_kv = n_kv};
    x = decoder_layer(ctx, gf, x, w.dec.layers[static_cast<size_t>(il)], d, g.positions, g.mask, cache, flash,
                      /*packed_ffn=*/true);
    if (x == nullptr) return speech_lm::Step{};
  }
  // Named for the step dumps ("step.logits.<k>") only.
  g.logits = named(decoder_head(ctx, w.dec, d, ggml_reshape_2d(ctx, x, x->ne[0], B)), "step.logits");
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_output(g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  g.graph = gf;
  return g;
}

}  // namespace transcribe::granite
