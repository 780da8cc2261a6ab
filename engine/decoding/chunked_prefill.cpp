/*
 * Runs a prompt through the decoder in consecutive chunks, so that a single compute graph does not
 * have to cover the whole prompt. A planner cuts the token range and works out which rows of each
 * chunk are text and which are audio; a builder turns one chunk into a ggml graph; the driver
 * allocates, fills and computes those graphs in order. The chunks are linked through the KV cache:
 * each one attends to the slots written by those before it, so they must run from first to last.
 * Only the last chunk produces logits, for the final token.
 */
#include "engine/decoding/chunked_prefill.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "engine/core/log.h"
#include "engine/core/model.h"
#include "engine/core/session_compute.h"

namespace transcribe::speech_lm {
namespace {

// Node capacity of each chunk's graph; all decoder layers plus the output head have to fit in it.
constexpr int kCpGraphNodes = 16384;

// Passing 0 for ne1 gives a 1-D tensor. The input flag tells the graph allocator that the data
// arrives from outside, after allocation and before compute.
ggml_tensor* cp_input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const char* name) {
  ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Token rows [first, first + n) of the chunk's embeddings [H, length].
ggml_tensor* cp_token_rows(ggml_context* ctx, ggml_tensor* emb, int32_t first, int32_t n) {
  // A view shares the storage of emb, so no rows are copied; the byte offset is first times the
  // row stride nb[1].
  return ggml_view_2d(ctx, emb, emb->ne[0], n, emb->nb[1], static_cast<size_t>(first) * emb->nb[1]);
}

}  // namespace

// Intersects each chunk with the audio range [a, a_end). With 10 tokens, audio at 3 for 4 rows and
// chunk 4, the prefix/audio/suffix splits are 3/1/0, 0/3/1 and 0/0/2. An empty result means there
// were no tokens or the chunk size was below 1.
std::vector<PrefillChunk> plan_prefill_chunks(int32_t n_tokens, int32_t audio_start, int32_t n_audio, int32_t chunk) {
  std::vector<PrefillChunk> out;
  if (n_tokens < 1 || chunk < 1) return out;
  const int32_t a = std::max(audio_start, 0), a_end = a + std::max(n_audio, 0);
  for (int32_t s = 0; s < n_tokens; s += chunk) {
    PrefillChunk c;
    c.start = s;
    c.length = std::min(chunk, n_tokens - s);
    const int32_t e = c.end();
    // The outer max covers chunks that start after the audio does: for s = 4 and a = 3 the
    // difference is -1, which means no prefix.
    c.prefix = std::max(0, std::min(a, e) - s);
    c.audio = std::max(0, std::min(a_end, e) - std::max(a, s));
    c.suffix = c.length - c.prefix - c.audio;
    c.last = e == n_tokens;
    out.push_back(c);
  }
  return out;
}

// g.graph is assigned only at the very end, so a null graph is the failure signal even when some
// input tensors are already set. The tensors belong to ctx and hold no data yet; the caller fills
// them after allocation.
PrefillChunkGraph build_prefill_chunk(ggml_context* ctx, const DecoderWeights& w, const CausalLmHparams& hp,
                                      const CausalLmKvCache& kv, const PrefillChunk& c, AudioSplice splice,
                                      bool flash, const PrefillChunkNames& names, const char* label) {
  PrefillChunkGraph g;
  const int32_t t = c.length, n_kv = c.end();
  if (ctx == nullptr || t < 1 || c.start < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", label, t, n_kv);
    return g;
  }
  if (splice == AudioSplice::run && (c.prefix < 0 || c.audio < 0 || c.suffix < 0 || c.prefix + c.audio + c.suffix != t)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s decoder: chunk segments %d+%d+%d != T_chunk(%d)", label, c.prefix, c.audio,
                   c.suffix, t);
    return g;
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s decoder: kv_cache not initialized", label);
    return g;
  }
  // The chunk writes slots up to n_kv - 1, so an end equal to the capacity still fits.
  if (n_kv > kv.capacity) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", label, n_kv, kv.capacity);
    return g;
  }
  const int64_t H = w.token_embd->ne[0];
  ggml_tensor* x = nullptr;
  if (splice == AudioSplice::run) {
    // A chunk made up only of audio gets no id tensor, and one without audio gets no audio tensor,
    // so the caller must test both for null before filling them.
    if (c.prefix + c.suffix > 0) g.input_ids = cp_input(ctx, GGML_TYPE_I32, t, 0, names.input_ids);
    if (c.audio > 0) g.audio = cp_input(ctx, GGML_TYPE_F32, H, c.audio, names.audio);
    // Looks up all t ids, including those under audio rows whose embeddings are then left out.
    // Those ids must still be valid rows of the embedding table.
    ggml_tensor* emb = g.input_ids != nullptr ? ggml_get_rows(ctx, w.token_embd, g.input_ids) : nullptr;  // [H, t]
    x = g.audio;
    if (c.prefix > 0) x = x != nullptr ? ggml_concat(ctx, cp_token_rows(ctx, emb, 0, c.prefix), x, 1) : cp_token_rows(ctx, emb, 0, c.prefix);
    if (c.suffix > 0) {
      ggml_tensor* tail = cp_token_rows(ctx, emb, c.prefix + c.audio, c.suffix);
      x = x != nullptr ? ggml_concat(ctx, x, tail, 1) : tail;
    }
  } else {
    g.input_ids = cp_input(ctx, GGML_TYPE_I32, t, 0, names.input_ids);
    g.audio = cp_input(ctx, GGML_TYPE_F32, H, t, names.audio);
    g.keep_mask = cp_input(ctx, GGML_TYPE_F32, 1, t, names.keep_mask);
    // keep_mask is [1, t] and broadcasts over the H values of a row: 0 drops the token embedding,
    // 1 keeps it, and the dense row is added either way.
    x = ggml_add(ctx, ggml_mul(ctx, ggml_get_rows(ctx, w.token_embd, g.input_ids), g.keep_mask), g.audio);
  }
  g.positions = cp_input(ctx, GGML_TYPE_I32, t, 0, names.positions);
  g.kv_idx = cp_input(ctx, GGML_TYPE_I64, t, 0, names.kv_idx);
  // One row per chunk token and one column per cache slot up to the chunk's end: a chunk of 4
  // tokens starting at 4 needs 8 x 4.
  g.mask = cp_input(ctx, GGML_TYPE_F16, n_kv, t, names.mask);
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, kCpGraphNodes, false);
  if (gf == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s decoder: ggml_new_graph_custom failed", label);
    return g;
  }
  const int32_t n_layers = static_cast<int32_t>(w.layers.size());
  for (int32_t il = 0; il < n_layers; ++il) {
    x = causal_lm::build_verify(ctx, gf, x, w.layers[static_cast<size_t>(il)], hp, kv, il, t, n_kv, g.mask, g.positions,
                                g.kv_idx, (flash ? kCausalFlash : 0) | kCausalPromptMask);
    if (x == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s decoder: chunk block %d failed", label, il);
      return g;
    }
  }
  // An earlier chunk is needed only for the keys and values it writes, which every layer adds to
  // the graph itself: the last layer's attention output and feed-forward are never computed.
  if (c.last) {
    // Only the final row predicts the next token, so the head runs on one row instead of t.
    ggml_tensor* last = t > 1 ? ggml_view_2d(ctx, x, H, 1, x->nb[1], static_cast<size_t>(t - 1) * x->nb[1]) : x;
    ggml_tensor* logits = lm_head(ctx, w, hp, last, nullptr);
    g.logits = ggml_reshape_1d(ctx, logits, logits->ne[0]);
    ggml_set_name(g.logits, names.logits);
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.logits);
  }
  g.graph = gf;
  return g;
}

// Fills the cache from slot 0, whatever kv.n_past held on entry. logits is written only after the
// last chunk has computed, and compute_us is added to rather than reset. On an error the chunks
// already computed stay in the cache.
transcribe_status chunked_prefill(transcribe_session* s, const DecoderWeights& w, const CausalLmHparams& hp,
                                  CausalLmKvCache& kv, const ChunkedPrefillInput& in,
                                  const ChunkedPrefillOptions& o, std::vector<float>* logits, int64_t* compute_us) {
  const bool run = in.splice == AudioSplice::run;
  if (s == nullptr || logits == nullptr || in.ids == nullptr || in.n_tokens < 1 ||
      (run ? (in.n_audio > 0 && in.audio == nullptr) || in.audio_start < 0 || in.n_audio < 0 ||
                 in.audio_start + in.n_audio > in.n_tokens
           : in.dense == nullptr || in.keep == nullptr)) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const char* label = o.label;
  const std::vector<PrefillChunk> chunks = plan_prefill_chunks(in.n_tokens, in.audio_start, in.n_audio, o.chunk);
  if (chunks.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int32_t n_chunks = static_cast<int32_t>(chunks.size());
  transcribe_log(TRANSCRIBE_LOG_DEBUG, "%s prefill: %d tokens in %d chunks of %d", label, in.n_tokens, n_chunks,
                 o.chunk);
  const size_t H = static_cast<size_t>(w.token_embd->ne[0]);
  const std::string no_scheduler = std::string(label) + " prefill: ggml_backend_sched_new";
  std::vector<int32_t> positions;
  std::vector<int64_t> slots;
  std::vector<ggml_fp16_t> mask;
  for (int32_t i = 0; i < n_chunks; ++i) {
    const PrefillChunk& c = chunks[static_cast<size_t>(i)];
    // Each chunk gets a fresh context for its tensors; what must survive between chunks lives in
    // kv.
    if (new_compute_context(s, o.context_bytes, {}) != TRANSCRIBE_OK) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s prefill: ggml_init failed — out of memory.", label);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const PrefillChunkGraph g = build_prefill_chunk(s->compute_ctx.get(), w, hp, kv, c, in.splice, o.flash, o.names, label);
    if (g.graph == nullptr || (c.last && g.logits == nullptr)) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Allocation has to come before the tensor_set calls below, since the inputs have no backend
    // memory until then.
    const transcribe_status st = allocate_graph(s, g.graph, {.new_scheduler = no_scheduler.c_str()});
    if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s prefill: chunk %d/%d graph alloc failed — out of memory.", label, i + 1,
                     n_chunks);
    }
    if (st != TRANSCRIBE_OK) return st;
    if (g.input_ids != nullptr) {
      ggml_backend_tensor_set(g.input_ids, in.ids + c.start, 0, static_cast<size_t>(c.length) * sizeof(int32_t));
    }
    if (g.audio != nullptr) {
      // Run: the audio rows from the chunk's first audio row on; dense: the chunk's own rows.
      const size_t first = run ? static_cast<size_t>(std::max(in.audio_start, c.start) - in.audio_start) : static_cast<size_t>(c.start);
      ggml_backend_tensor_set(g.audio, (run ? in.audio : in.dense) + first * H, 0, ggml_nbytes(g.audio));
    }
    if (g.keep_mask != nullptr) {
      ggml_backend_tensor_set(g.keep_mask, in.keep + c.start, 0, static_cast<size_t>(c.length) * sizeof(float));
    }
    positions.resize(static_cast<size_t>(c.length));
    slots.resize(static_cast<size_t>(c.length));
    // Positions and slots are absolute, not relative to the chunk, so a token lands in the same
    // place whatever the chunk size.
    for (int32_t r = 0; r < c.length; ++r) {
      positions[static_cast<size_t>(r)] = c.start + r;
      slots[static_cast<size_t>(r)] = c.start + r;
    }
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
    mask.resize(static_cast<size_t>(c.end()) * static_cast<size_t>(c.length));
    if (!causal_lm::prefill_mask(mask.data(), c.end(), c.length, c.start)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    char step[96];
    std::snprintf(step, sizeof step, "%s prefill: chunk %d/%d compute", label, i + 1, n_chunks);
    int64_t elapsed = 0;
    if (transcribe_status cst = compute_graph(s, g.graph, {.compute = step}, &elapsed); cst != TRANSCRIBE_OK) return cst;
    if (compute_us != nullptr) *compute_us += elapsed;
    // Advanced only once the compute has succeeded, so the counters never include a chunk that
    // failed.
    kv.n_past = kv.n_cached = c.end();
    if (c.last) {
      logits->resize(static_cast<size_t>(ggml_nelements(g.logits)));
      ggml_backend_tensor_get(g.logits, logits->data(), 0, ggml_nbytes(g.logits));
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::speech_lm
