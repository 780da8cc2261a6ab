/*
 * Builds, grows and frees the decoders' key/value cache, writes causal prefill masks, picks cache
 * capacities and prefill chunk sizes, and joins gate and up weights into single tensors. Both
 * cache initialisers end in one shared routine, and growing goes through it too, before copying
 * each layer's filled positions across. Functions that allocate build into local owners and move
 * the result to the caller at the end, so an early return frees what was made. The cache's
 * counters only travel with it here; the decoding code advances them.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/core/env.h"
#include "engine/core/heap_trim.h"
#include "engine/core/huge_pages.h"
#include "engine/core/log.h"
#include "engine/decoding/causal_lm.h"

namespace transcribe {

// The size is read first because it is gone once the buffer is reset. The tensor structs live in
// the context, so k and v are nulled with it; a second call finds no buffer, counts 0 bytes and
// changes nothing.
void CausalLmKvCache::release() {
  const size_t bytes = buffer != nullptr ? ggml_backend_buffer_get_size(buffer.get()) : 0;
  buffer.reset();
  ctx.reset();
  k = v = nullptr;
  n_past = n_cached = 0;
  // A cache given up for a larger one, or an encoder's after the clip: what replaces it should
  // not sit beside its pages.
  if (bytes >= kTrimAfterFreeingBytes) trim_freed_heap();
}

// Tensor pointers handed out by pack_gate_up point into this context and buffer, and are not
// cleared here, so they must not be used afterwards.
void PackedWeights::release() {
  buffer.reset();
  ctx.reset();
}

namespace causal_lm {

namespace {

bool init_common(CausalLmKvCache& cache, ggml_backend_t backend, int32_t capacity, int64_t kv_width,
                 int32_t n_layers, int32_t n_seq, int32_t kv_type, const char* label, bool batched) {
  if (kv_type != 0 && kv_type != 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: unsupported kv_type=%d", label, kv_type);
    return false;
  }
  // Room for the structs of two tensors plus a little slack. The last field is no_alloc: the
  // element data comes from the backend buffer made below.
  ggml_init_params p{2 * ggml_tensor_overhead() + 256, nullptr, true};
  ggml_context_ptr ctx(ggml_init(p));
  if (ctx == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: ggml_init failed", label);
    return false;
  }
  const ggml_type type = kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  // Widened to 64 bits before multiplying. With 1024 positions, a width of 128 · 8 = 1024 and 28
  // layers, one lane needs 29,360,128 elements for K and as many for V.
  const int64_t n = static_cast<int64_t>(capacity) * kv_width * n_layers * n_seq;
  ggml_tensor* k = ggml_new_tensor_1d(ctx.get(), type, n);
  ggml_tensor* v = ggml_new_tensor_1d(ctx.get(), type, n);
  ggml_set_name(k, batched ? "kv_self_k_batched" : "kv_self_k");
  ggml_set_name(v, batched ? "kv_self_v_batched" : "kv_self_v");
  // A null backend takes the same path as a failed allocation.
  ggml_backend_buffer_ptr buf(backend != nullptr ? ggml_backend_alloc_ctx_tensors(ctx.get(), backend) : nullptr);
  if (buf == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: buffer alloc failed", label);
    return false;
  }
  advise_huge_pages(buf.get());  // before the clear touches the pages
  ggml_backend_buffer_clear(buf.get(), 0);
  // The caller's cache is untouched up to here, so a failing return above leaves it as it came in.
  // On success the old and new buffers exist together until this call.
  cache.release();
  cache.k = k;
  cache.v = v;
  cache.ctx = std::move(ctx);
  cache.buffer = std::move(buf);
  cache.capacity = capacity;
  cache.n_past = cache.n_cached = 0;
  cache.n_seq = n_seq;
  return true;
}

}  // namespace

bool kv_init(CausalLmKvCache& cache, ggml_backend_t backend, int32_t capacity, int32_t width_a, int32_t width_b,
             int32_t n_layers, int32_t kv_type) {
  return init_common(cache, backend, capacity, static_cast<int64_t>(width_a) * width_b, n_layers, 1, kv_type,
                     "causal_lm kv_init", false);
}

bool kv_init_batched(CausalLmKvCache& cache, ggml_backend_t backend, int32_t capacity, int32_t width_a,
                     int32_t width_b, int32_t n_layers, int32_t n_seq, int32_t kv_type) {
  // A single lane gets the unbatched tensor names and n_seq 1, which keeps it eligible for
  // kv_grow.
  if (n_seq <= 1) return kv_init(cache, backend, capacity, width_a, width_b, n_layers, kv_type);
  return init_common(cache, backend, capacity, static_cast<int64_t>(width_a) * width_b, n_layers, n_seq, kv_type,
                     "causal_lm kv_init_batched", true);
}

bool kv_grow(CausalLmKvCache& cache, ggml_backend_t backend, int32_t new_capacity, int32_t width_a, int32_t width_b,
             int32_t n_layers) {
  // The copy below steps by layer only, so it fits a one-lane layout and no other.
  if (cache.k == nullptr || cache.v == nullptr || cache.n_seq != 1 || cache.capacity >= new_capacity) return false;
  CausalLmKvCache grown;
  // The element type is carried over, so rows can be moved as raw bytes without conversion.
  const int32_t kv_type = cache.k->type == GGML_TYPE_F16 ? 1 : 0;
  if (!kv_init(grown, backend, new_capacity, width_a, width_b, n_layers, kv_type)) return false;
  const size_t row = ggml_row_size(cache.k->type, static_cast<int64_t>(width_a) * width_b);
  // Clamped at both ends: a negative n_past copies nothing, and one beyond the capacity cannot
  // read into the next layer's rows.
  const size_t keep = static_cast<size_t>(std::min(cache.capacity, std::max(cache.n_past, 0))) * row;
  std::vector<uint8_t> staging(keep);
  for (int32_t l = 0; l < n_layers && keep > 0; ++l) {
    // A layer's start depends on the capacity, so one block copy would misplace every layer after
    // the first. Growing from 1024 to 2048 positions moves layer 3 from row 3072 to row 6144.
    const size_t from = static_cast<size_t>(l) * cache.capacity * row;
    const size_t to = static_cast<size_t>(l) * new_capacity * row;
    for (auto [src, dst] : {std::pair{cache.k, grown.k}, std::pair{cache.v, grown.v}}) {
      ggml_backend_tensor_get(src, staging.data(), from, keep);
      ggml_backend_tensor_set(dst, staging.data(), to, keep);
    }
  }
  // kv_init set both counters to 0, so they are restored before the move.
  grown.n_past = cache.n_past;
  grown.n_cached = cache.n_cached;
  cache.release();
  cache = std::move(grown);
  return true;
}

// Rows are max_n_kv wide, whatever n_past is, and every cell is written. An open cell adds 0 to
// its attention score; a closed one adds minus infinity, which softmax turns into zero weight.
bool prefill_mask(ggml_fp16_t* mask, int32_t max_n_kv, int32_t t_chunk, int32_t n_past) {
  if (mask == nullptr || max_n_kv <= 0 || t_chunk <= 0 || n_past < 0 ||
      static_cast<int64_t>(max_n_kv) < static_cast<int64_t>(t_chunk) + n_past) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)",
                   max_n_kv, t_chunk, n_past);
    return false;
  }
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
  for (int32_t i = 0; i < t_chunk; ++i) {
    for (int32_t j = 0; j < max_n_kv; ++j) {
      // With n_past = 3, row 0 opens columns 0 to 3 and row 1 opens columns 0 to 4, so each token
      // sees the cached past and itself.
      mask[static_cast<size_t>(i) * max_n_kv + j] = j <= n_past + i ? open : closed;
    }
  }
  return true;
}

}  // namespace causal_lm

int32_t kv_capacity_for(int32_t n_tokens, int32_t limit) {
  if (limit <= 0) return 0;
  int64_t cap = 0;
  if (n_tokens > 4096) {
    // Rounds up in 64 bits, so adding 4095 cannot overflow: 5000 gives 9095 / 4096 = 2, hence
    // 8192.
    cap = (static_cast<int64_t>(n_tokens) + 4095) / 4096 * 4096;
  } else {
    cap = n_tokens <= 1024 ? 1024 : (n_tokens <= 2048 ? 2048 : 4096);
  }
  // The limit is applied last, so the result need not be one of the round sizes: 5000 tokens under
  // a limit of 6000 give 6000.
  return static_cast<int32_t>(std::min<int64_t>(cap, limit));
}

int32_t prefill_chunk_size_from(const char* value) {
  constexpr int32_t kDefault = 2048, kMax = 32768;
  if (value == nullptr || value[0] == '\0') return kDefault;
  // strtol sets errno on overflow but does not clear it on success, so a stale value would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(value, &end, 10);
  // The whole string must be consumed: "4096" passes, "4096k" falls through to the warning and the
  // default.
  if (errno == 0 && end != value && *end == '\0' && v >= 1 && v <= kMax) return static_cast<int32_t>(v);
  transcribe_log(TRANSCRIBE_LOG_WARN, "TRANSCRIBE_PREFILL_CHUNK=%s out of range (1..%d) — using %d", value, kMax,
                 kDefault);
  return kDefault;
}

int32_t prefill_chunk_size() {
  // Initialised on the first call, so later changes to the environment have no effect.
  static const int32_t size = prefill_chunk_size_from(getenv_nonempty("TRANSCRIBE_PREFILL_CHUNK"));
  return size;
}

namespace {

// Whether a weight has storage (loaded, or at least allocated).
bool stored(const ggml_tensor* t) { return t->data != nullptr || t->buffer != nullptr; }

}  // namespace

transcribe_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                               const std::vector<PackGateUpEntry>& entries, PackedWeights& out, const char* family) {
  if (backend == nullptr || hidden <= 0 || intermediate <= 0 || entries.empty()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", family,
                   hidden, intermediate, entries.size());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_init_params p{1024 + ggml_tensor_overhead() * entries.size(), nullptr, true};
  // Local owner until the end: each error return frees the context and any buffer with it.
  PackedWeights packed;
  packed.ctx.reset(ggml_init(p));
  if (packed.ctx == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up ggml_init failed", family);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  std::vector<ggml_tensor*> made;
  for (size_t i = 0; i < entries.size(); ++i) {
    const PackGateUpEntry& e = entries[i];
    if (e.gate == nullptr || e.up == nullptr || e.packed == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up entry %zu has null member", family, i);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (e.gate->type != e.up->type) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", family, i,
                     static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // A pair is either copied or given storage as a whole; the loop further down tests only the
    // gate to choose.
    if (stored(e.gate) != stored(e.up)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up entry %zu has its gate %s and its up %s", family, i,
                     stored(e.gate) ? "loaded" : "unallocated", stored(e.up) ? "loaded" : "unallocated");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_tensor* t = ggml_new_tensor_2d(packed.ctx.get(), e.gate->type, hidden, 2 * static_cast<int64_t>(intermediate));
    if (t == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", family, i);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Compares byte counts, not shapes. In F16 with hidden 896 and intermediate 4864, each half is
    // 8,716,288 bytes and the packed tensor 17,432,576.
    if (ggml_nbytes(t) != ggml_nbytes(e.gate) + ggml_nbytes(e.up)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", family, ggml_nbytes(t),
                     ggml_nbytes(e.gate), ggml_nbytes(e.up));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    made.push_back(t);
  }
  packed.buffer.reset(ggml_backend_alloc_ctx_tensors(packed.ctx.get(), backend));
  if (packed.buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up backend buffer alloc failed", family);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Marks the buffer as weights, which ggml's scheduler considers when choosing where an operation
  // runs.
  ggml_backend_buffer_set_usage(packed.buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  advise_huge_pages(packed.buffer.get());
  std::vector<uint8_t> staging;
  for (size_t i = 0; i < entries.size(); ++i) {
    const PackGateUpEntry& e = entries[i];
    const size_t gate_bytes = ggml_nbytes(e.gate), up_bytes = ggml_nbytes(e.up);
    if (!stored(e.gate)) {
      // Not allocated yet: the packed tensor's halves become gate's and up's own storage, so the
      // loader reads the file's bytes straight into them and no second copy of the layer's
      // largest matrices is ever held.
      char* base = static_cast<char*>(made[i]->data);
      // From here gate and up point into the packed buffer, so `out` must outlive every use of
      // them.
      ggml_backend_tensor_alloc(packed.buffer.get(), e.gate, base);
      ggml_backend_tensor_alloc(packed.buffer.get(), e.up, base + gate_bytes);
      continue;
    }
    // One host buffer serves all entries and is sized for the larger half, since the halves pass
    // through it in turn.
    staging.resize(std::max(gate_bytes, up_bytes));
    ggml_backend_tensor_get(e.gate, staging.data(), 0, gate_bytes);
    ggml_backend_tensor_set(made[i], staging.data(), 0, gate_bytes);
    ggml_backend_tensor_get(e.up, staging.data(), 0, up_bytes);
    // Rows are contiguous, so writing at gate_bytes places the up rows directly after the last
    // gate row.
    ggml_backend_tensor_set(made[i], staging.data(), gate_bytes, up_bytes);
  }
  // Published only once every entry is packed, so a failure leaves the callers' pointers alone.
  for (size_t i = 0; i < entries.size(); ++i) *entries[i].packed = made[i];
  // The move transfers ownership without relocating tensors, so the pointers just published stay
  // valid.
  out = std::move(packed);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
