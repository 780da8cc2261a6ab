/*
 * Lays out the whisper decoder as ggml graphs; building computes nothing, so the caller still has
 * to allocate a graph, fill its inputs and run it. The cached path has an order: a cross K/V graph
 * first projects the encoder output into the cross caches, then a prompt or step graph adds
 * self-attention rows and reads both caches. The batched builders do the same for several
 * utterances with a cache slice each, while build_decoder_graph takes the whole sequence and the
 * encoder output without a cache. The mask functions produce the contents of mask inputs the
 * builders create. Arguments that do not fit are logged and end the build early.
 */
#include "engine/models/whisper/decoder_graph.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/blocks/attention.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/window_encoder.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/models/whisper/encoder.h"

namespace transcribe::whisper {
namespace {

// A ggml graph holds no more nodes than it was created for, so operations added per layer have to
// fit these capacities at the largest layer count.
constexpr size_t kDecoderGraphNodes = 8192;
constexpr size_t kCrossKvGraphNodes = 4096;
constexpr size_t kStepGraphNodes = 8192;
constexpr size_t kBatchedStepGraphNodes = 16384;
constexpr size_t kBatchedCrossKvGraphNodes = 8192;

// Queries [d, n] over cached heads with an optional F32 mask, then the output projection.
ggml_tensor* attend_cached(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                           const WhisperAttention& a, int32_t n_heads, bool flash) {
  // ggml's flash attention expects an F16 mask, while the masks that come through here are created
  // and filled as F32.
  ggml_tensor* m = mask != nullptr ? ggml_cast(ctx, mask, GGML_TYPE_F16) : nullptr;
  return linear(ctx, a.out_w, attend_cache(ctx, q, k, v, m, n_heads, flash), a.out_b);
}

// The cross-attention over the layer's cross caches and the feed-forward, both with their
// residuals; mask F32 [Xp, n] or null.
ggml_tensor* cross_and_ffn(ggml_context* ctx, ggml_tensor* x, const WhisperDecoderBlock& b, const WhisperKvCache& cache,
                           int64_t layer, int32_t Xp, int32_t n_heads, ggml_tensor* mask, bool flash) {
  // layer_rows is the spacing of the layers in the cache and has to equal the one the cross K/V
  // graph stored with, n_cross_pad. The real frame count, when smaller, would make the layers
  // after the first read the wrong rows.
  const CacheLayer at{.d = x->ne[0], .layer = layer, .layer_rows = Xp};
  ggml_tensor* h = layer_norm_1e5(ctx, x, b.norm_cross.w, b.norm_cross.b);
  ggml_tensor* q = linear(ctx, b.cross_attn.q_w, h, b.cross_attn.q_b);
  ggml_tensor* k = cache_layer_heads(ctx, cache.cross_k, at, n_heads, Xp);
  ggml_tensor* v = cache_layer_heads(ctx, cache.cross_v, at, n_heads, Xp);
  x = ggml_add(ctx, x, attend_cached(ctx, q, k, v, mask, b.cross_attn, n_heads, flash));
  return ggml_add(ctx, x, prenorm_gelu_ffn(ctx, x, b.norm_ffn, b.ffn));
}

ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const char* name) {
  ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

}  // namespace

WhisperCrossKvGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                         const WhisperKvCache& cache, ggml_tensor* encoder_out, int32_t T) {
  WhisperCrossKvGraph g;
  // T may be below n_cross_pad but not above it, since the extra rows would run past the layer's
  // part of the cache.
  if (ctx == nullptr || encoder_out == nullptr || T <= 0 || cache.empty() || T > cache.n_cross_pad) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                   static_cast<void*>(ctx), static_cast<void*>(encoder_out), T);
    return g;
  }
  const int64_t d = hp.dec_d_model;
  g.graph = ggml_new_graph_custom(ctx, kCrossKvGraphNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: ggml_new_graph_custom failed");
    return g;
  }
  // A view, not a copy: the graph reads the tensor passed in, which has to hold the encoder's
  // values when this graph runs.
  g.encoder_out = ggml_view_2d(ctx, encoder_out, d, T, encoder_out->nb[1], 0);
  ggml_set_name(g.encoder_out, "dec.encoder_out");
  for (size_t il = 0; il < w.dec_blocks.size(); ++il) {
    const WhisperAttention& a = w.dec_blocks[il].cross_attn;
    ggml_tensor* k = linear(ctx, a.k_w, g.encoder_out, nullptr);
    ggml_tensor* v = linear(ctx, a.v_w, g.encoder_out, a.v_b);
    const int64_t l = static_cast<int64_t>(il);
    const CacheLayer at{.d = d, .layer = l, .layer_rows = cache.n_cross_pad};
    // Nothing downstream consumes the stores, so each is added to the graph explicitly; otherwise
    // it would not run. Rows from T to n_cross_pad are not written, which is why readers need the
    // cross mask.
    ggml_build_forward_expand(g.graph, store_cache_rows(ctx, k, cache.cross_k, at, 0));
    ggml_build_forward_expand(g.graph, store_cache_rows(ctx, v, cache.cross_v, at, 0));
  }
  return g;
}

// One row of n_cross_pad values per token, all rows alike. With 2 encoder frames and a pad of 4 a
// row is 0, 0, kMaskedOut, kMaskedOut.
std::vector<float> cross_mask_values(int32_t n_tokens, int32_t n_enc_frames, int32_t n_cross_pad) {
  std::vector<float> m(static_cast<size_t>(n_tokens) * n_cross_pad, 0.0f);
  for (int32_t i = 0; i < n_tokens; ++i) {
    for (int32_t j = n_enc_frames; j < n_cross_pad; ++j) m[static_cast<size_t>(i) * n_cross_pad + j] = kMaskedOut;
  }
  return m;
}

// Runs n_tokens at once behind n_past cached rows, for example a prompt with n_past 0. Their keys
// and values go to rows n_past to n_kv − 1, and attention spans the first Kp rows.
WhisperDecoderKvGraph build_decoder_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                             const WhisperKvCache& cache, const DecoderKvGraphOptions& o) {
  WhisperDecoderKvGraph g;
  if (ctx == nullptr || o.n_tokens <= 0 || o.n_enc_frames <= 0 || o.n_past < 0 || cache.empty()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                   static_cast<void*>(ctx), o.n_tokens, o.n_enc_frames);
    return g;
  }
  const int32_t n_kv = o.n_past + o.n_tokens;
  if (n_kv > cache.n_ctx || n_kv > hp.max_target_positions) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv,
                   std::min(cache.n_ctx, hp.max_target_positions));
    return g;
  }
  // Rounded up to a multiple of kv_pad, so nearby lengths share one attention span: with a pad of
  // 32, n_kv 5 gives 32 and 33 gives 64, cut to n_ctx when that is smaller. Kp is never below
  // n_kv, and a pad under 2 means no rounding.
  const int32_t Kp = o.kv_pad >= 2 ? std::min(std::max((n_kv + o.kv_pad - 1) / o.kv_pad * o.kv_pad, o.kv_pad), cache.n_ctx)
                                   : n_kv;
  const int32_t Xp = cache.n_cross_pad > 0 ? cache.n_cross_pad : o.n_enc_frames;
  // Any non-zero value in bits 8 to 15 of flags selects flash attention: 0x100 does, 0xFF does
  // not.
  const bool flash = ((o.flags >> 8) & 0xFFu) != 0;
  const int64_t d = hp.dec_d_model, n = o.n_tokens;
  // The causal mask has this many columns, so causal_mask_values needs this count as its n_kv.
  g.n_kv_attended = Kp;
  g.graph = ggml_new_graph_custom(ctx, kDecoderGraphNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: ggml_new_graph_custom failed");
    return g;
  }
  g.token_ids = graph_input(ctx, GGML_TYPE_I32, n, 0, "dec.token_ids");
  g.pos_ids = graph_input(ctx, GGML_TYPE_I32, n, 0, "dec.pos_ids");
  // A single token without padding may see every row, so the mask input is then not created and
  // there is nothing to fill. Otherwise the mask hides later tokens and the padded rows, which
  // hold nothing valid for this run.
  if (n > 1 || Kp > n_kv) g.causal_mask = graph_input(ctx, GGML_TYPE_F32, Kp, n, "dec.causal_mask");
  if (o.n_enc_frames < Xp) g.cross_mask = graph_input(ctx, GGML_TYPE_F32, Xp, n, "dec.cross_mask");

  g.token_emb = set_name_if(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
  // The position ids have to count from n_past, because the graph does not add that offset itself.
  g.pos_emb = set_name_if(ggml_get_rows(ctx, w.dec_pos_emb, g.pos_ids), "dec.pos_emb");
  ggml_tensor* x = ggml_add(ctx, g.token_emb, g.pos_emb);
  ggml_set_name(x, "dec.embed_sum");
  g.embed_sum = x;
  for (size_t il = 0; il < w.dec_blocks.size(); ++il) {
    const WhisperDecoderBlock& b = w.dec_blocks[il];
    const int64_t l = static_cast<int64_t>(il);
    ggml_tensor* h = layer_norm_1e5(ctx, x, b.norm_self.w, b.norm_self.b);
    ggml_tensor* q = linear(ctx, b.self_attn.q_w, h, b.self_attn.q_b);
    const CacheLayer self_at{.d = d, .layer = l, .layer_rows = cache.n_ctx};
    // The new rows reach the caches before the attention reads them.
    ggml_build_forward_expand(g.graph, store_cache_rows(ctx, linear(ctx, b.self_attn.k_w, h, nullptr), cache.self_k,
                                                        self_at, o.n_past));
    ggml_build_forward_expand(g.graph, store_cache_rows(ctx, linear(ctx, b.self_attn.v_w, h, b.self_attn.v_b),
                                                        cache.self_v, self_at, o.n_past));
    // These read the cache tensors, not the results of the stores, so no graph edge ties the two
    // together; only the order of the expand calls puts the writes first.
    ggml_tensor* k = cache_layer_heads(ctx, cache.self_k, self_at, hp.dec_n_heads, Kp);
    ggml_tensor* v = cache_layer_heads(ctx, cache.self_v, self_at, hp.dec_n_heads, Kp);
    x = ggml_add(ctx, x, attend_cached(ctx, q, k, v, g.causal_mask, b.self_attn, hp.dec_n_heads, flash));
    x = cross_and_ffn(ctx, x, b, cache, l, Xp, hp.dec_n_heads, g.cross_mask, flash);
    g.blocks.push_back(set_name_if(x, ("dec.block." + std::to_string(il) + ".out").c_str()));
  }
  x = layer_norm_1e5(ctx, x, w.dec_final_norm.w, w.dec_final_norm.b);
  g.out_before_head = set_name_if(x, "dec.out_before_head");
  // The token embedding matrix doubles as the output projection, which turns each column of x into
  // one logit per vocabulary entry.
  g.logits_raw = set_name_if(linear(ctx, w.token_embd, x, nullptr), "dec.logits_raw");
  ggml_set_output(g.logits_raw);
  ggml_build_forward_expand(g.graph, g.logits_raw);
  // With raw logits only, the softmax and logarithm over the whole vocabulary are left out and
  // g.logits is not set.
  if ((o.flags & kDecoderRawLogitsOnly) == 0) {
    g.logits = set_name_if(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
  }
  return g;
}

// One token per run, in shapes that do not depend on its position: token_id, pos_id, kv_idx and
// mask carry what changes as data, so one graph can serve step after step. For position 7, pos_id
// and kv_idx are 7 and the mask is step_mask_values(7, max_n_kv).
WhisperStepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  const WhisperKvCache& cache, const StepGraphOptions& o) {
  WhisperStepGraph g;
  if (ctx == nullptr || cache.empty() || o.max_n_kv <= 0 || o.n_enc_frames <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", o.max_n_kv,
                   o.n_enc_frames);
    return g;
  }
  if (o.max_n_kv > cache.n_ctx) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", o.max_n_kv,
                   cache.n_ctx);
    return g;
  }
  const int32_t Xp = cache.n_cross_pad > 0 ? cache.n_cross_pad : o.n_enc_frames;
  if (o.n_enc_frames > Xp) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", o.max_n_kv,
                   o.n_enc_frames);
    return g;
  }
  const int64_t d = hp.dec_d_model;
  g.graph = ggml_new_graph_custom(ctx, kStepGraphNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper step: ggml_new_graph_custom failed");
    return g;
  }
  g.token_id = graph_input(ctx, GGML_TYPE_I32, 1, 0, "step.token_id");
  g.pos_id = graph_input(ctx, GGML_TYPE_I32, 1, 0, "step.pos_id");
  g.kv_idx = graph_input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
  g.mask = graph_input(ctx, GGML_TYPE_F16, o.max_n_kv, 1, "step.mask");
  if (o.n_enc_frames < Xp) g.cross_mask = graph_input(ctx, GGML_TYPE_F32, Xp, 1, "step.cross_mask");

  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.token_id), ggml_get_rows(ctx, w.dec_pos_emb, g.pos_id));
  for (size_t il = 0; il < w.dec_blocks.size(); ++il) {
    const WhisperDecoderBlock& b = w.dec_blocks[il];
    const CacheLayer self_at{.d = d, .layer = static_cast<int64_t>(il), .layer_rows = cache.n_ctx};
    ggml_tensor* h = layer_norm_1e5(ctx, x, b.norm_self.w, b.norm_self.b);
    ggml_tensor* q = linear(ctx, b.self_attn.q_w, h, b.self_attn.q_b);
    // The target row is read from kv_idx at run time, unlike with store_cache_rows, whose offset
    // is fixed when the graph is built.
    ggml_build_forward_expand(g.graph, scatter_cache_rows(ctx, linear(ctx, b.self_attn.k_w, h, nullptr), cache.self_k,
                                                          self_at, g.kv_idx));
    ggml_build_forward_expand(g.graph, scatter_cache_rows(ctx, linear(ctx, b.self_attn.v_w, h, b.self_attn.v_b),
                                                          cache.self_v, self_at, g.kv_idx));
    ggml_tensor* k = cache_layer_heads(ctx, cache.self_k, self_at, hp.dec_n_heads, o.max_n_kv);
    ggml_tensor* v = cache_layer_heads(ctx, cache.self_v, self_at, hp.dec_n_heads, o.max_n_kv);
    // Calls attend_cache directly, because this mask is F16 already and attend_cached would cast
    // it.
    ggml_tensor* attn = attend_cache(ctx, q, k, v, g.mask, hp.dec_n_heads, o.flash);
    x = ggml_add(ctx, x, linear(ctx, b.self_attn.out_w, attn, b.self_attn.out_b));
    x = cross_and_ffn(ctx, x, b, cache, static_cast<int64_t>(il), Xp, hp.dec_n_heads, g.cross_mask, o.flash);
  }
  x = layer_norm_1e5(ctx, x, w.dec_final_norm.w, w.dec_final_norm.b);
  g.logits_raw = set_name_if(linear(ctx, w.token_embd, x, nullptr), "step.logits_raw");
  ggml_set_output(g.logits_raw);
  ggml_build_forward_expand(g.graph, g.logits_raw);
  return g;
}

WhisperBatchedCrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w,
                                                        const WhisperHParams& hp, const WhisperKvCache& cache,
                                                        int32_t T_max, int32_t B) {
  WhisperBatchedCrossKvGraph g;
  if (ctx == nullptr || T_max <= 0 || B <= 0 || cache.empty() || T_max > cache.n_cross_pad || B != cache.batch) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper cross_kv(batched): invalid arg (T_max=%d, B=%d)", T_max, B);
    return g;
  }
  const int64_t d = hp.dec_d_model;
  g.graph = ggml_new_graph_custom(ctx, kBatchedCrossKvGraphNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper cross_kv(batched): ggml_new_graph_custom failed");
    return g;
  }
  // A fresh input rather than a view: the utterances are encoded one by one, so their outputs have
  // to be gathered here. One shorter than T_max leaves rows that the step graph's cross mask has
  // to hide.
  ggml_tensor* enc = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, T_max, B);
  ggml_set_name(enc, "dec.encoder_out");
  ggml_set_input(enc);
  for (size_t il = 0; il < w.dec_blocks.size(); ++il) {
    const WhisperAttention& a = w.dec_blocks[il].cross_attn;
    const CacheLayer at{.d = d, .layer = static_cast<int64_t>(il), .layer_rows = cache.n_cross_pad, .batch = B};
    ggml_build_forward_expand(g.graph, store_cache_rows_batched(ctx, linear(ctx, a.k_w, enc, nullptr), cache.cross_k, at));
    ggml_build_forward_expand(g.graph, store_cache_rows_batched(ctx, linear(ctx, a.v_w, enc, a.v_b), cache.cross_v, at));
  }
  g.encoder_out = enc;
  return g;
}

// Advances B utterances by one token each. Their positions may differ, since each has its own
// position id, cache row and mask. Cross-attention spans all n_cross_pad rows; max_frames is
// checked but shapes nothing.
WhisperBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                                 const WhisperKvCache& cache, const BatchedStepGraphOptions& o) {
  WhisperBatchedStepGraph g;
  // The attend helper below passes true for flash and has no other path, so a request without it
  // is refused rather than ignored.
  if (!o.flash) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper step(batched): requires flash path");
    return g;
  }
  if (ctx == nullptr || cache.empty() || o.span <= 0 || o.span > cache.n_ctx || o.max_frames <= 0 ||
      o.max_frames > cache.n_cross_pad || o.batch <= 0 || o.batch != cache.batch) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper step(batched): invalid arg (span=%d, T_max=%d, B=%d)", o.span,
                   o.max_frames, o.batch);
    return g;
  }
  const int64_t d = hp.dec_d_model, B = o.batch, X = cache.n_cross_pad;
  const int32_t H = hp.dec_n_heads;
  g.graph = ggml_new_graph_custom(ctx, kBatchedStepGraphNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper step(batched): ggml_new_graph_custom failed");
    return g;
  }
  g.token_ids = graph_input(ctx, GGML_TYPE_I32, B, 0, "step.token_ids");
  g.pos_ids = graph_input(ctx, GGML_TYPE_I32, B, 0, "step.pos_ids");
  g.kv_idx = graph_input(ctx, GGML_TYPE_I64, 1, B, "step.kv_idx");
  // The batch sits in the fourth dimension and the head dimension stays 1, so one mask serves all
  // heads of an utterance. Its span values lie side by side, in the layout step_mask_values
  // returns.
  g.self_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, o.span, 1, 1, B);
  ggml_set_name(g.self_mask, "step.self_mask");
  ggml_set_input(g.self_mask);
  // Created unconditionally, unlike in the single-utterance graphs, because frame counts can
  // differ within a batch.
  g.cross_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, X, 1, 1, B);
  ggml_set_name(g.cross_mask, "step.cross_mask");
  ggml_set_input(g.cross_mask);
  // Kept as an output so the scheduler never reuses its memory: it goes up once per graph,
  // not every step.
  ggml_set_output(g.cross_mask);

  // Each utterance's query is one head set [hd, 1, H] over its own cache slice.
  auto attend = [&](ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask) {
    // With d = 384 and H = 6, [384, B] becomes [64, 6, 1, B] and then [64, 1, 6, B], with a scale
    // of 1/8. The permute only changes strides, so cont lays the data out afresh. d has to be a
    // multiple of H.
    ggml_tensor* qh = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, d / H, H, 1, B), 0, 2, 1, 3));
    const float scale = 1.0f / std::sqrt(static_cast<float>(d / H));
    return ggml_reshape_2d(ctx, attention_core(ctx, qh, k, v, mask, scale, true), d, B);
  };
  // x is [d, B] and its columns are utterances, not successive tokens. Norms, projections and the
  // feed-forward treat columns separately, so only attention needs a batch dimension to keep them
  // apart.
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.token_ids), ggml_get_rows(ctx, w.dec_pos_emb, g.pos_ids));
  for (size_t il = 0; il < w.dec_blocks.size(); ++il) {
    const WhisperDecoderBlock& b = w.dec_blocks[il];
    const int64_t l = static_cast<int64_t>(il);
    const CacheLayer self_at{.d = d, .layer = l, .layer_rows = cache.n_ctx, .batch = B};
    ggml_tensor* h = layer_norm_1e5(ctx, x, b.norm_self.w, b.norm_self.b);
    ggml_tensor* q = linear(ctx, b.self_attn.q_w, h, b.self_attn.q_b);
    ggml_build_forward_expand(g.graph, scatter_cache_rows_batched(ctx, linear(ctx, b.self_attn.k_w, h, nullptr),
                                                                  cache.self_k, self_at, g.kv_idx));
    ggml_build_forward_expand(g.graph, scatter_cache_rows_batched(ctx, linear(ctx, b.self_attn.v_w, h, b.self_attn.v_b),
                                                                  cache.self_v, self_at, g.kv_idx));
    ggml_tensor* k = cache_layer_heads_batched(ctx, cache.self_k, self_at, H, o.span);
    ggml_tensor* v = cache_layer_heads_batched(ctx, cache.self_v, self_at, H, o.span);
    x = ggml_add(ctx, x, linear(ctx, b.self_attn.out_w, attend(q, k, v, g.self_mask), b.self_attn.out_b));

    const CacheLayer cross_at{.d = d, .layer = l, .layer_rows = X, .batch = B};
    h = layer_norm_1e5(ctx, x, b.norm_cross.w, b.norm_cross.b);
    q = linear(ctx, b.cross_attn.q_w, h, b.cross_attn.q_b);
    k = cache_layer_heads_batched(ctx, cache.cross_k, cross_at, H, X);
    v = cache_layer_heads_batched(ctx, cache.cross_v, cross_at, H, X);
    x = ggml_add(ctx, x, linear(ctx, b.cross_attn.out_w, attend(q, k, v, g.cross_mask), b.cross_attn.out_b));
    x = ggml_add(ctx, x, prenorm_gelu_ffn(ctx, x, b.norm_ffn, b.ffn));
  }
  x = layer_norm_1e5(ctx, x, w.dec_final_norm.w, w.dec_final_norm.b);
  g.logits_raw = set_name_if(linear(ctx, w.token_embd, x, nullptr), "step.logits_raw_b");
  ggml_set_output(g.logits_raw);
  ggml_build_forward_expand(g.graph, g.logits_raw);
  return g;
}

// Row pos itself is open, because the step writes it before attending. pos 2 with 5 rows gives 0,
// 0, 0, −infinity, −infinity; the rows before pos have to be filled by earlier runs. A negative
// max_n_kv yields an empty vector.
std::vector<ggml_fp16_t> step_mask_values(int32_t pos, int32_t max_n_kv) {
  std::vector<ggml_fp16_t> m(static_cast<size_t>(std::max(max_n_kv, 0)));
  for (int32_t j = 0; j < max_n_kv; ++j) m[static_cast<size_t>(j)] = ggml_fp32_to_fp16(j <= pos ? 0.0f : -INFINITY);
  return m;
}

// Token i sits in row n_past + i and sees the rows up to its own. With 2 tokens, 3 past rows and
// n_kv 8, the first sees rows 0 to 3 and the second 0 to 4; the rest, padding included, is masked.
std::vector<float> causal_mask_values(int32_t n_tokens, int32_t n_past, int32_t n_kv) {
  std::vector<float> m(static_cast<size_t>(n_tokens) * n_kv, 0.0f);
  for (int32_t i = 0; i < n_tokens; ++i) {
    for (int32_t j = n_past + i + 1; j < n_kv; ++j) m[static_cast<size_t>(i) * n_kv + j] = kMaskedOut;
  }
  return m;
}

// Computes the whole sequence from position 0 on each run and leaves no cached rows behind, so
// adding a token means running all earlier ones again.
WhisperDecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        const DecoderGraphOptions& o) {
  WhisperDecoderGraph g;
  if (ctx == nullptr || o.n_tokens <= 0 || o.n_enc_frames <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
                   static_cast<void*>(ctx), o.n_tokens, o.n_enc_frames);
    return g;
  }
  if (o.n_tokens > hp.max_target_positions) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", o.n_tokens,
                   hp.max_target_positions);
    return g;
  }
  const int64_t d = hp.dec_d_model, n = o.n_tokens;
  g.token_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
  ggml_set_name(g.token_ids, "dec.token_ids");
  ggml_set_input(g.token_ids);
  g.encoder_out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, o.n_enc_frames);
  ggml_set_name(g.encoder_out, "dec.encoder_out");
  ggml_set_input(g.encoder_out);
  // One token has nothing later to hide, so no mask input exists for it.
  if (n >= 2) {
    g.causal_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, n);
    ggml_set_name(g.causal_mask, "dec.causal_mask");
    ggml_set_input(g.causal_mask);
  }
  ggml_tensor* tok = set_name_if(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
  // The first n rows of the table stand for positions 0 to n − 1; the length check above keeps the
  // view inside the table.
  ggml_tensor* pos = set_name_if(ggml_view_2d(ctx, w.dec_pos_emb, d, n, w.dec_pos_emb->nb[1], 0), "dec.pos_emb");
  ggml_tensor* x = set_name_if(ggml_add(ctx, tok, pos), "dec.embed_sum");
  g.embed = x;
  for (size_t il = 0; il < w.dec_blocks.size(); ++il) {
    const WhisperDecoderBlock& b = w.dec_blocks[il];
    ggml_tensor* h = layer_norm_1e5(ctx, x, b.norm_self.w, b.norm_self.b);
    x = ggml_add(ctx, x, multi_head_attention(ctx, h, h, b.self_attn, hp.dec_n_heads, g.causal_mask,
                                              o.flash));
    h = layer_norm_1e5(ctx, x, b.norm_cross.w, b.norm_cross.b);
    // No mask: encoder_out holds exactly n_enc_frames rows, without the padding of the caches.
    x = ggml_add(ctx, x, multi_head_attention(ctx, h, g.encoder_out, b.cross_attn, hp.dec_n_heads,
                                              nullptr, o.flash));
    x = ggml_add(ctx, x, prenorm_gelu_ffn(ctx, x, b.norm_ffn, b.ffn));
    g.blocks.push_back(set_name_if(x, ("dec.block." + std::to_string(il) + ".out").c_str()));
  }
  x = set_name_if(layer_norm_1e5(ctx, x, w.dec_final_norm.w, w.dec_final_norm.b), "dec.out_before_head");
  g.logits_raw = set_name_if(linear(ctx, w.token_embd, x, nullptr), "dec.logits_raw");
  g.logits = set_name_if(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
  ggml_set_output(g.logits_raw);
  ggml_set_output(g.logits);
  g.graph = new_graph_for(ctx, kDecoderGraphNodes);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper decoder: ggml_new_graph_custom failed");
    // The tensors above are already set when this fails, so logits goes back to null and the
    // result does not look complete.
    g.logits = nullptr;
    return g;
  }
  ggml_build_forward_expand(g.graph, g.logits_raw);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

}  // namespace transcribe::whisper
