/*
 * Decodes greedily, one token per graph, over the key/value cache held in the session.
 * decoder_spec reduces a model to the tensors and sizes a graph needs; build_decoder_graph
 * supplies cache access as two callbacks, which decoder_layer calls in its fixed order.
 * decode_step builds, allocates, fills and computes one such graph, then moves the position on in
 * both DecodeState and the cache. Self rows are written and read by the same graph, while cross
 * rows are only read, so they must already be in the cache for the same T.
 */
#include "engine/models/moonshine/decoder.h"

#include <cmath>
#include <cstdio>

#include "engine/blocks/conv_helpers.h"
#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/moonshine/encoder.h"
#include "engine/models/moonshine/model.h"
#include "engine/models/moonshine/names.h"

namespace transcribe::moonshine {
namespace {

constexpr size_t kDecoderNodes = 8192;
constexpr size_t kDecoderStepContextBytes = size_t{4} << 20;

// Rows [first, first + n) of layer l's [D, rows] block of a cache tensor, as one flat run.
ggml_tensor* cache_rows(ggml_context* ctx, ggml_tensor* cache, int64_t D, int64_t rows, int32_t l, int64_t first,
                        int64_t n) {
  // Layer blocks lie one after another, `rows` rows each, so the offset counts whole layers before
  // rows. With D = 4, rows = 10, l = 2 and first = 3 the view starts at element (2·10 + 3)·4 = 92.
  const size_t es = ggml_element_size(cache);
  return ggml_view_1d(ctx, cache, D * n, static_cast<size_t>((l * rows + first) * D) * es);
}

// Rows [0, n) of layer l's block as heads [hd, n, H].
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, int64_t D, int64_t rows, int32_t l, int64_t n,
                         int32_t hd, int32_t H) {
  // The strides do the work of a permute without copying: one row is D elements apart, one head hd
  // elements within a row. With D = 4 and hd = 2, value 1 of row 2 in head 1 is element 2·4 + 1·2
  // + 1 = 11 of the block. The view is therefore not contiguous.
  const size_t es = ggml_element_size(cache);
  return ggml_view_3d(ctx, cache, hd, n, H, static_cast<size_t>(D) * es, static_cast<size_t>(hd) * es,
                      static_cast<size_t>(l * rows * D) * es);
}

ggml_tensor* mark(ggml_tensor* t, const char* name, bool dump) {
  ggml_set_name(t, name);
  return dump ? dump_mark_output(t) : t;
}

// Fallback for a spec that brings no messages of its own. `compute` stays null because decode_step
// logs a failed computation itself, with the position.
constexpr ComputeSteps kStepSteps{.new_context = "moonshine run: compute context allocation failed (step) — out of memory.",
                                  .new_scheduler = "moonshine run: ggml_backend_sched_new",
                                  .allocate = "moonshine run: step graph allocation failed — out of memory.",
                                  .compute = nullptr};

}  // namespace

// The spec borrows its pointers from `w`, so the weights must outlive it. Without heads head_dim
// becomes 0 instead of dividing by zero.
DecoderSpec decoder_spec(const MoonshineWeights& w, const MoonshineHParams& hp) {
  DecoderSpec spec;
  spec.layers = &w.dec_layers;
  spec.token_embd = w.token_embd;
  spec.final_norm = w.dec_final_norm;
  // The output head is the embedding matrix itself; reading the hyperparameters refuses files
  // whose embeddings are not tied.
  spec.head = w.token_embd;
  spec.n_heads = hp.dec_n_heads;
  spec.head_dim = hp.dec_n_heads > 0 ? hp.dec_d_model / hp.dec_n_heads : 0;
  spec.ffn_dim = hp.dec_ffn_dim;
  spec.n_rot = rotary_dims(spec.head_dim, hp.partial_rotary_factor);
  spec.rope_theta = hp.rope_theta;
  spec.pad_multiple = hp.pad_head_dim_to_multiple_of;
  spec.step_steps = &kStepSteps;
  return spec;
}

bool dumped_layer(int32_t l, int32_t L) {
  if (L < 9) return true;
  // nearbyint follows the current rounding mode, by default half to even. For L = 11 the quartiles
  // 2.5, 5 and 7.5 become 2, 5 and 8, so layers 0, 2, 5, 8 and 10 are dumped.
  const auto quartile = [&](double q) { return static_cast<int32_t>(std::nearbyint((L - 1) * q)); };
  return l == 0 || l == L - 1 || l == quartile(0.25) || l == quartile(0.5) || l == quartile(0.75);
}

ggml_tensor* swiglu_feed_forward(ggml_context* ctx, ggml_tensor* h, ggml_tensor* fc1, ggml_tensor* fc1_bias,
                                 ggml_tensor* fc2, ggml_tensor* fc2_bias, int32_t F) {
  ggml_tensor* u = linear(ctx, fc1, h, fc1_bias);  // [2F, n]
  const size_t es = ggml_element_size(u);
  // Both halves sit side by side in each row of u, so the views keep u's row stride and differ
  // only in their start. For F = 3, a takes values 0 to 2 and g values 3 to 5; only g passes
  // through silu, so the halves cannot be swapped.
  ggml_tensor* a = ggml_cont(ctx, ggml_view_2d(ctx, u, F, u->ne[1], u->nb[1], 0));
  ggml_tensor* g = ggml_cont(ctx, ggml_view_2d(ctx, u, F, u->ne[1], u->nb[1], static_cast<size_t>(F) * es));
  return linear(ctx, fc2, ggml_mul(ctx, a, ggml_silu(ctx, g)), fc2_bias);
}

ggml_tensor* decoder_layer(ggml_context* ctx, const DecoderSpec& spec, int32_t layer, ggml_tensor* x, ggml_tensor* pos,
                           const LayerAttention& attention) {
  const MoonshineDecoderLayer& dl = (*spec.layers)[static_cast<size_t>(layer)];
  const int32_t H = spec.n_heads, hd = spec.head_dim;
  ggml_tensor* h = layer_norm_1e5(ctx, x, dl.norm_self, nullptr);
  ggml_tensor* q = rotate_heads(ctx, linear(ctx, dl.self_q, h, nullptr), pos, hd, H, spec.n_rot, spec.rope_theta);
  // Keys are rotated before they reach the callback, so cached rows already carry their own
  // position and later steps need not turn them again. Values and cross queries are not rotated.
  ggml_tensor* k = rotate_heads(ctx, linear(ctx, dl.self_k, h, nullptr), pos, hd, H, spec.n_rot, spec.rope_theta);
  ggml_tensor* v = linear(ctx, dl.self_v, h, nullptr);
  x = ggml_add(ctx, x, linear(ctx, dl.self_out, attention.self(layer, q, k, v), nullptr));
  h = layer_norm_1e5(ctx, x, dl.norm_cross, nullptr);
  x = ggml_add(ctx, x, linear(ctx, dl.cross_out, attention.cross(layer, linear(ctx, dl.cross_q, h, nullptr)), nullptr));
  h = layer_norm_1e5(ctx, x, dl.norm_ffn, nullptr);
  return ggml_add(ctx, x, swiglu_feed_forward(ctx, h, dl.fc1, dl.fc1_bias, dl.fc2, dl.fc2_bias, spec.ffn_dim));
}

DecoderGraph build_decoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                 const MoonshineKvCache& kv, int32_t n_tokens, int32_t n_past, int32_t T,
                                 bool want_argmax, bool flash) {
  return build_decoder_graph(ctx, decoder_spec(w, hp), kv, n_tokens, n_past, T, want_argmax, flash);
}

// On failure the problem is logged and `graph` stays null, which is what callers must test. The
// mask is only declared here: whoever passes several tokens has to fill it after allocation. T
// must be the row count the cross cache was written with.
DecoderGraph build_decoder_graph(ggml_context* ctx, const DecoderSpec& spec, const MoonshineKvCache& kv,
                                 int32_t n_tokens, int32_t n_past, int32_t T, bool want_argmax, bool flash) {
  using namespace names;
  DecoderGraph dg;
  if (ctx == nullptr || n_tokens <= 0 || T <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", spec.graph_label,
                   static_cast<void*>(ctx), n_tokens, T);
    return dg;
  }
  const int32_t n_kv = n_past + n_tokens;
  // A row past n_ctx would land in the next layer's block. With n_ctx = 100, one token at n_past =
  // 99 still fits and one at n_past = 100 is refused.
  if (n_kv > kv.n_ctx) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: n_kv=%d exceeds n_ctx=%d", spec.graph_label, n_kv, kv.n_ctx);
    return dg;
  }
  const int32_t H = spec.n_heads, hd = spec.head_dim, D = H * hd;
  const int32_t n_layers = static_cast<int32_t>(spec.layers->size());
  const bool dump = n_past == 0;
  dg.graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
  if (dg.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: ggml_new_graph_custom failed", spec.graph_label);
    return dg;
  }
  dg.token_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens);
  ggml_set_name(dg.token_ids, kDecTokenIds);
  ggml_set_input(dg.token_ids);
  dg.pos_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens);
  ggml_set_name(dg.pos_ids, kDecPosIds);
  ggml_set_input(dg.pos_ids);
  ggml_tensor* mask = nullptr;
  // A single token is the newest row in the cache, so there is nothing later to hide from it and
  // no mask is needed.
  if (n_tokens >= 2) {
    dg.causal_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens);
    ggml_set_name(dg.causal_mask, kDecCausalMask);
    ggml_set_input(dg.causal_mask);
    mask = dg.causal_mask;
    // The callbacks below capture `flash` by reference, so this switches cross-attention to the
    // softmax path too, although it has no mask.
    flash = false;  // the fused kernel wants a padded F16 mask; prompts are rare and short
  }
  ggml_tensor* x = mark(ggml_get_rows(ctx, spec.token_embd, dg.token_ids), kDecTokenEmb, dump);
  dg.token_emb = x;
  // Positions enter through the rotary embedding only.
  x = mark(ggml_scale(ctx, x, 1.0f), kDecEmbedSum, dump);
  // Scaling by one changes no value but yields a separate tensor; naming x a second time would
  // replace the name given to the embedding.
  dg.embed_sum = x;
  // The callbacks refer to locals of this function and run only while the layers are being built,
  // so they must not be kept beyond it.
  const LayerAttention attention{
      .self =
          [&](int32_t l, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v) {
            // The new rows go into the cache first; attention then reads every row up to them.
            const int64_t n_new = int64_t{D} * n_tokens;
            // Nothing links the cache views read below to this copy, and ggml runs nodes in the
            // order they were added. Expanding the copy now puts it in the graph ahead of the
            // attention; otherwise the new rows would be missing from it.
            ggml_build_forward_expand(dg.graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, k), n_new),
                                                         cache_rows(ctx, kv.self_k, D, kv.n_ctx, l, n_past, n_tokens)));
            ggml_build_forward_expand(dg.graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, v), n_new),
                                                         cache_rows(ctx, kv.self_v, D, kv.n_ctx, l, n_past, n_tokens)));
            q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, n, H]
            ggml_tensor* keys = cache_heads(ctx, kv.self_k, D, kv.n_ctx, l, n_kv, hd, H);
            ggml_tensor* values = cache_heads(ctx, kv.self_v, D, kv.n_ctx, l, n_kv, hd, H);
            return attend_heads(ctx, q, keys, values, mask, hd, spec.pad_multiple, flash);
          },
      .cross =
          [&](int32_t l, ggml_tensor* cq) {
            ggml_tensor* q = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, cq, hd, H, cq->ne[1]), 0, 2, 1, 3));
            // Cross blocks are packed by the actual T, not by a capacity: with D = 4 and T = 5
            // layer 2 starts at element 2·5·4 = 40. A different T than at writing time would read
            // across layers.
            ggml_tensor* k = cache_heads(ctx, kv.cross_k, D, T, l, T, hd, H);
            ggml_tensor* v = cache_heads(ctx, kv.cross_v, D, T, l, T, hd, H);
            return attend_heads(ctx, q, k, v, nullptr, hd, spec.pad_multiple, flash);
          }};
  for (int32_t l = 0; l < n_layers; ++l) {
    x = decoder_layer(ctx, spec, l, x, dg.pos_ids, attention);
    char name[64];
    std::snprintf(name, sizeof name, kDecBlockOut, l);
    // Every layer is recorded so that the index equals the layer number, but only those to be
    // dumped are marked.
    dg.blocks.push_back(mark(x, name, dump && (spec.dump_every_block || dumped_layer(l, n_layers))));
  }
  x = layer_norm_1e5(ctx, x, spec.final_norm, nullptr);
  dg.before_head = mark(x, kDecBeforeHead, dump);
  dg.logits_raw = mark(linear(ctx, spec.head, x, nullptr), kDecLogitsRaw, dump);
  if (want_argmax) {
    ggml_tensor* last = dg.logits_raw;
    if (n_tokens > 1) {
      // Only the last token predicts the next one; of three tokens this is row 2.
      last = ggml_view_1d(ctx, dg.logits_raw, dg.logits_raw->ne[0],
                          static_cast<size_t>(n_tokens - 1) * dg.logits_raw->nb[1]);
    }
    dg.argmax = ggml_argmax(ctx, ggml_reshape_2d(ctx, ggml_cont(ctx, last), dg.logits_raw->ne[0], 1));
    ggml_set_name(dg.argmax, kDecArgmax);
    ggml_set_output(dg.argmax);
    ggml_build_forward_expand(dg.graph, dg.argmax);
  } else {
    dg.logits = mark(ggml_log(ctx, ggml_soft_max(ctx, dg.logits_raw)), kDecLogits, dump);
    ggml_set_output(dg.logits);
    ggml_build_forward_expand(dg.graph, dg.logits);
  }
  return dg;
}

// The token and position are stored only after a successful computation, so a failed step leaves
// `state` as it was. To continue, pass state->next_token and state->n_past back in; the end token
// is not looked for here.
transcribe_status decode_step(DecodeState* state, int32_t n_past, int32_t token, bool first, const char* dump_name) {
  MoonshineSession* s = state->session;
  const DecoderSpec& spec = *state->spec;
  const ComputeSteps& steps = spec.step_steps != nullptr ? *spec.step_steps : kStepSteps;
  // The context and graph are made anew for every token because the self-attention views grow by
  // one row each time.
  transcribe_status st = new_compute_context(s, kDecoderStepContextBytes, steps);
  if (st != TRANSCRIBE_OK) return st;
  DecoderGraph dg = build_decoder_graph(s->compute_ctx.get(), spec, s->kv, 1, n_past, state->T, !first, s->dec_flash);
  if (dg.graph == nullptr || dg.logits_raw == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, dg.graph, steps)) != TRANSCRIBE_OK) return st;
  // Input tensors have no storage until the graph is allocated, so they can be filled only here.
  ggml_backend_tensor_set(dg.token_ids, &token, 0, sizeof token);
  ggml_backend_tensor_set(dg.pos_ids, &n_past, 0, sizeof n_past);
  int64_t unused_us = 0;
  if (compute_graph(s, dg.graph, {}, &unused_us) != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: decoder compute failed (n_past=%d)", spec.step_label, n_past);
    return TRANSCRIBE_ERR_BACKEND;
  }
  // The graph marks intermediate outputs when n_past is 0, so `first` belongs with position 0.
  if (first) {
    dump_tensor("decoder.embedding", dg.token_emb, names::kDecTokenEmb);
    dump_tensor("decoder.embed_sum", dg.embed_sum, names::kDecEmbedSum);
    for (size_t i = 0; i < dg.blocks.size(); ++i) {
      if (!spec.dump_every_block && !dumped_layer(static_cast<int32_t>(i), static_cast<int32_t>(dg.blocks.size()))) continue;
      char sidecar[64];
      std::snprintf(sidecar, sizeof sidecar, "decoder.block%zu.out", i);
      dump_tensor(sidecar, dg.blocks[i], ggml_get_name(dg.blocks[i]));
    }
    dump_tensor("decoder.output_before_head", dg.before_head, names::kDecBeforeHead);
    dump_tensor("decoder.logits_raw", dg.logits_raw, names::kDecLogitsRaw);
    dump_tensor("decoder.logits", dg.logits, names::kDecLogits);
  } else if (dump_name != nullptr) {
    dump_tensor("decoder.logits_raw.gen", dg.logits_raw, dump_name);
  }
  // Exactly one of logits and argmax exists, chosen by `first` when the graph was built; the other
  // is null.
  if (first) {
    const int64_t V = dg.logits->ne[0];
    std::vector<float> row(static_cast<size_t>(V));
    ggml_backend_tensor_get(dg.logits, row.data(), 0, row.size() * sizeof(float));
    int32_t best = 0;
    for (int64_t i = 1; i < V; ++i) {
      // The strict comparison keeps the lowest id on a tie: -2.0, -0.5, -0.5 gives 1.
      if (row[static_cast<size_t>(i)] > row[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
    }
    state->next_token = best;
  } else {
    ggml_backend_tensor_get(dg.argmax, &state->next_token, 0, sizeof(int32_t));
  }
  state->n_past = n_past + 1;
  s->kv.n_past = s->kv.n_past_copy = state->n_past;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine
