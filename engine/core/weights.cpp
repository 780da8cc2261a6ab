/*
 * Moves a model's weights from a GGUF file into ggml tensors and checks them on the way.
 * WeightBinder looks tensors up by name and accepts them only with the expected type and shape;
 * load_tensor_data then reads the bytes through a host staging buffer, rejects NaN and infinity,
 * and stores them in the tensors. read_tensor_f32 takes a single F32 tensor straight from the
 * file, while read_tensor_to_f32 decodes one that is already loaded. promote_weights_f32 replaces
 * loaded tensors with F32 copies, so it has to run after their data is in place. Failures are
 * mostly logged under the caller's label and returned as a status, null or false.
 */
#include "engine/core/weights.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/file_ptr.h"
#include "engine/core/log.h"
#include "engine/core/tensor_use.h"

namespace transcribe {
namespace {

// Whether any element has every exponent bit set (an infinity or a NaN). Branch-free over blocks
// of a fixed length, which the compiler vectorises even at -O2: a model's weights are scanned at
// about the speed they are copied.
template <class Bits>
bool exponents_finite(const void* data, size_t n, Bits exponent) {
  // Matches are OR-ed into `bad` with no early exit, since a branch in the inner loop would hinder
  // vectorising. For F32, 1.0 is 0x3f800000 and differs from the mask 0x7f800000 once masked,
  // while infinity (0x7f800000) and NaN (such as 0x7fc00000) equal it.
  constexpr size_t kBlock = 64;
  const auto* v = static_cast<const Bits*>(data);
  Bits bad = 0;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    Bits block = 0;
    for (size_t j = 0; j < kBlock; ++j) block |= static_cast<Bits>((v[i + j] & exponent) == exponent);
    bad |= block;
  }
  // The tail shorter than a block: with n = 130, the loop above covers 0 to 127 and this one 128
  // and 129.
  for (; i < n; ++i) bad |= static_cast<Bits>((v[i] & exponent) == exponent);
  // True means that no element matched, so finite data, and also empty data, gives true.
  return bad == 0;
}

// Offsets past INT64_MAX are refused because the cast to the signed off_t would turn them
// negative. Seeking beyond the end of the file can still succeed; callers notice that through the
// short read that follows.
bool seek_to(FILE* f, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

}  // namespace

namespace {

// The message of a tensor whose type is not among `allowed`.
void log_type_mismatch(const ggml_tensor* t, const std::string& allowed, const char* label) {
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", label,
                 ggml_get_name(t), allowed.c_str(), ggml_type_name(t->type));
}

// Used for error messages only. A null `types` gives an empty list.
std::string type_list(const int32_t* types, size_t n_types) {
  std::string allowed;
  for (size_t i = 0; i < n_types && types != nullptr; ++i) {
    if (i) allowed += ", ";
    // The range is tested before the cast, so an id outside the enum prints as "?" and never
    // reaches ggml.
    const char* tn =
        types[i] >= 0 && types[i] < GGML_TYPE_COUNT ? ggml_type_name(static_cast<ggml_type>(types[i])) : "?";
    allowed += tn != nullptr ? tn : "?";
  }
  // Bounds the length of the log line; the cut may fall inside a type name.
  if (allowed.size() > 191) allowed.resize(191);
  return allowed;
}

constexpr int32_t kVectorTypes[] = {GGML_TYPE_F32};
constexpr int32_t kConvTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16};
constexpr int32_t kMatrixTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                    GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                    GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// The spans point at arrays of static lifetime, so they may outlive the call. TensorKind::rows
// would fall into the default and get the matrix list, so both callers handle it before they come
// here.
std::span<const int32_t> kind_types(TensorKind kind) {
  switch (kind) {
    case TensorKind::vector: return kVectorTypes;
    case TensorKind::conv: return kConvTypes;
    default: return kMatrixTypes;
  }
}

// Wider than kMatrixTypes: every quantised type passes, not just the listed ones. Integer types
// and F64 do not.
bool rows_type(ggml_type type) {
  return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 || ggml_is_quantized(type);
}

}  // namespace

// Looks at the type only, not at the shape, and needs a non-null `t`. A mismatch is logged here,
// so the caller need not report it again.
bool check_tensor_type(const ggml_tensor* t, TensorKind kind, const char* label) {
  if (kind == TensorKind::rows) {
    if (rows_type(t->type)) return true;
    log_type_mismatch(t, "a float or quantised type", label);
    return false;
  }
  const std::span<const int32_t> types = kind_types(kind);
  if (std::find(types.begin(), types.end(), static_cast<int32_t>(t->type)) != types.end()) return true;
  log_type_mismatch(t, type_list(types.data(), types.size()), label);
  return false;
}

// Checks presence, then type, then shape, and returns null after logging the first mismatch. `ne`
// follows ggml's order, with the fastest-varying extent first.
ggml_tensor* get_tensor_checked(ggml_context* ctx, const char* name, const int32_t* types,
                                size_t n_types, const int64_t* ne, size_t n_ne, const char* label) {
  ggml_tensor* t = find_weight(ctx, name);
  if (t == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: missing tensor \"%s\"", label, name ? name : "(null)");
    return nullptr;
  }
  // With no types given nothing can match, so an empty or null list rejects the tensor; it does
  // not mean "any type".
  bool type_ok = false;
  for (size_t i = 0; i < n_types && types != nullptr; ++i) type_ok |= (types[i] == t->type);
  if (!type_ok) {
    log_type_mismatch(t, type_list(types, n_types), label);
    return nullptr;
  }
  if (n_ne < 1 || n_ne > 4 || ne == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", label, n_ne, name);
    return nullptr;
  }
  for (size_t i = 0; i < n_ne; ++i) {
    // -1 leaves an extent unchecked; any other negative one comes from a setting out of range
    // (a UINT32 past the signed range), which must not pass as "unchecked".
    if (ne[i] < -1) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\": the file's settings give it extent %lld in ne[%zu]",
                     label, name, static_cast<long long>(ne[i]), i);
      return nullptr;
    }
    if (ne[i] >= 0 && ne[i] != t->ne[i]) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld",
                     label, name, i, static_cast<long long>(ne[i]), static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  }
  // Extents the caller did not list must be 1. Expecting {512, 80}, a tensor of {512, 80, 3, 1}
  // passes the loop above and fails here at ne[2] = 3.
  for (size_t i = n_ne; i < 4; ++i) {
    if (t->ne[i] != 1) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)",
                     label, name, i, static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  }
  return t;
}

// Failure is sticky: after the first tensor that does not bind, later calls return false without a
// lookup, a message or a write to their slot. A caller can therefore chain many binds and test the
// result once, and the log names the tensor that failed first.
bool WeightBinder::bind(ggml_tensor** slot, TensorKind kind, std::initializer_list<int64_t> ne, const char* name,
                        int index) {
  if (failed_) return false;
  char formatted[160];
  // `name` is a printf format that takes `index`: "blk.%d.weight" with 3 gives "blk.3.weight", and
  // prefix_ goes in front. The prefix is joined outside the buffer, so it does not count towards
  // the 160 bytes.
  std::snprintf(formatted, sizeof formatted, name, index);
  const std::string prefixed = prefix_ + formatted;
  const char* full = prefixed.c_str();
  if (kind == TensorKind::rows) {
    // The type is checked here, the extents (and a missing tensor) by get_tensor_checked.
    const ggml_tensor* t = ctx_ != nullptr ? ggml_get_tensor(ctx_, full) : nullptr;
    // The tensor's own type is passed as the one allowed type, so the type test in
    // get_tensor_checked passes and only the extents remain to be checked. With no tensor, -1 is a
    // filler.
    const int32_t own[] = {t != nullptr ? static_cast<int32_t>(t->type) : -1};
    *slot = t == nullptr || check_tensor_type(t, kind, label_)
                ? get_tensor_checked(ctx_, full, own, 1, ne.begin(), ne.size(), label_)
                : nullptr;
  } else {
    const std::span<const int32_t> types = kind_types(kind);
    *slot = get_tensor_checked(ctx_, full, types.data(), types.size(), ne.begin(), ne.size(), label_);
  }
  if (*slot == nullptr) failed_ = true;
  return !failed_;
}

// The masks are the exponent bits of each format. BF16 is the upper half of an F32, hence 0x7f80
// from 0x7f800000. `nbytes` is divided by the element size to get the count.
bool tensor_values_finite(ggml_type type, const void* data, size_t nbytes) {
  switch (type) {
    case GGML_TYPE_F32: return exponents_finite<uint32_t>(data, nbytes / 4, 0x7f800000u);
    case GGML_TYPE_F16: return exponents_finite<uint16_t>(data, nbytes / 2, 0x7c00u);
    case GGML_TYPE_BF16: return exponents_finite<uint16_t>(data, nbytes / 2, 0x7f80u);
    case GGML_TYPE_F64: return exponents_finite<uint64_t>(data, nbytes / 8, 0x7ff0000000000000ull);
    // Integers have no encoding for NaN or infinity, so there is nothing to scan.
    case GGML_TYPE_I8:
    case GGML_TYPE_I16:
    case GGML_TYPE_I32:
    case GGML_TYPE_I64: return true;
    default:
      // The quantised types keep their float parts in block scales, which ggml knows how to find.
      return ggml_validate_row_data(type, data, nbytes);
  }
}

// The tensors in `weights` must already have storage. It stops at the first error, and tensors
// earlier in the context have been filled by then, so after a failure the context is only partly
// loaded.
transcribe_status load_tensor_data(const transcribe_load_context* lctx, const gguf_context* gguf,
                                   ggml_context* weights, const char* label) {
  FilePtr f(std::fopen(lctx->path.c_str(), "rb"));
  if (!f) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen %s for tensor data", label, lctx->path.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const uint64_t data_offset = gguf_get_data_offset(gguf);
  // Shared by all tensors and only ever grown. After a 1000-byte tensor, a 400-byte one leaves 600
  // stale bytes behind it, so every use below is bounded by `nbytes`, not by staging.size().
  std::vector<unsigned char> staging;
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    int64_t id = gguf_find_tensor(gguf, ggml_get_name(t));
    const size_t nbytes = ggml_nbytes(t);
    // A description of another size would read a neighbour's bytes or overrun the tensor.
    if (id < 0 || gguf_get_tensor_size(gguf, id) != nbytes) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", label, ggml_get_name(t));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    uint64_t offset = data_offset + gguf_get_tensor_offset(gguf, id);
    // A sum below data_offset means that the unsigned addition wrapped around.
    if (offset < data_offset || !seek_to(f.get(), offset)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", label, ggml_get_name(t));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (staging.size() < nbytes) staging.resize(nbytes);
    if (std::fread(staging.data(), 1, nbytes, f.get()) != nbytes) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", label,
                     ggml_get_name(t), nbytes);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Tested in host memory before the copy, so a rejected tensor's values never reach its
    // storage.
    if (!tensor_values_finite(t->type, staging.data(), nbytes)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" holds NaN or infinite values", label, ggml_get_name(t));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The buffer is tested first because a tensor in a device buffer can also have a non-null
    // `data` that the host cannot address; memcpy is only for tensors in plain host memory.
    if (t->buffer != nullptr) {
      ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
    } else if (t->data != nullptr) {
      std::memcpy(t->data, staging.data(), nbytes);
    } else {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has no storage", label, ggml_get_name(t));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  return TRANSCRIBE_OK;
}

// `out` is filled only when kTensorRead is returned; with every other code it is empty. An absent
// tensor is the one outcome that is not logged, which lets a caller treat it as optional.
int read_tensor_f32(const gguf_context* gguf, const transcribe_load_context* lctx, const char* name,
                    size_t expected_count, const char* label, std::vector<float>* out) {
  out->clear();
  int64_t id = (gguf != nullptr && name != nullptr) ? gguf_find_tensor(gguf, name) : -1;
  if (id < 0) return kTensorAbsent;
  // Noted before the checks, so a tensor that is then rejected for its type or size has been noted
  // too.
  note_tensor_taken(name);
  ggml_type type = gguf_get_tensor_type(gguf, id);
  if (type != GGML_TYPE_F32) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", label, name,
                   static_cast<int>(type), static_cast<int>(GGML_TYPE_F32));
    return kTensorNotF32;
  }
  size_t nbytes = gguf_get_tensor_size(gguf, id);
  if (nbytes == 0 || nbytes % sizeof(float) != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", label,
                   name, nbytes, sizeof(float));
    return kTensorWrongSize;
  }
  size_t count = nbytes / sizeof(float);
  // An expected_count of 0 accepts any number of elements.
  if (expected_count != 0 && expected_count != count) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", label, name,
                   count, expected_count);
    return kTensorWrongSize;
  }
  FilePtr f(std::fopen(lctx->path.c_str(), "rb"));
  if (!f) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", label,
                   lctx->path.c_str(), name);
    return kTensorInputError;
  }
  uint64_t offset = gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, id);
  if (!seek_to(f.get(), offset)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", label, name);
    return kTensorInputError;
  }
  out->resize(count);
  size_t got = std::fread(out->data(), 1, nbytes, f.get());
  if (got != nbytes) {
    out->clear();
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", label,
                   name, got, nbytes);
    return kTensorInputError;
  }
  if (!tensor_values_finite(GGML_TYPE_F32, out->data(), nbytes)) {
    out->clear();
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" holds NaN or infinite values", label, name);
    return kTensorNotFinite;
  }
  return kTensorRead;
}

// `out` may already be resized when this returns false, so its size says nothing about success.
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>* out, const char* label) {
  if (t == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: read_tensor_to_f32: null tensor", label);
    return false;
  }
  const size_t bytes = ggml_nbytes(t);
  const int64_t n = ggml_nelements(t);
  if (bytes == 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has 0 bytes", label, t->name);
    return false;
  }
  if (n < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has nelem=%lld", label, t->name, static_cast<long long>(n));
    return false;
  }
  out->resize(static_cast<size_t>(n));
  if (t->type == GGML_TYPE_F32) {
    // ggml_nbytes follows the strides. A 2x3 F32 view with rows 16 bytes apart spans 4 + 4 + 2*16
    // = 40 bytes, but its 6 elements need 24; copying 40 would overrun `out`, so such tensors are
    // refused.
    if (bytes != static_cast<size_t>(n) * sizeof(float)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu", label,
                     t->name, bytes, static_cast<size_t>(n) * sizeof(float));
      return false;
    }
    ggml_backend_tensor_get(t, out->data(), 0, bytes);
    return true;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(t->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" type %s has no to_float", label, t->name,
                   ggml_type_name(t->type));
    return false;
  }
  // The stored bytes come to the host first, because to_float works on host memory.
  std::vector<uint8_t> raw(bytes);
  ggml_backend_tensor_get(t, raw.data(), 0, bytes);
  traits->to_float(raw.data(), out->data(), n);
  return true;
}

// Slots are switched all together or not at all: every early return comes before the loop that
// writes them. The source tensors are left as they are.
transcribe_status promote_weights_f32(const BackendSelection& selection, const PromotionList& list,
                                      const char* label, ggml_context_ptr* out_ctx,
                                      ggml_backend_buffer_ptr* out_buffer, const PromotionOptions& options) {
  // Emptied first, so both stay null whenever nothing is promoted. Tensors from an earlier call
  // with the same holders are freed here.
  out_ctx->reset();
  out_buffer->reset();
  if ((options.cpu_only && selection.primary_kind != kKindCpu) || selection.primary == nullptr) return TRANSCRIBE_OK;
  PromotionList todo;
  for (const auto& entry : list) {
    if (entry.first != nullptr && entry.second != nullptr && entry.second->type == options.from) todo.push_back(entry);
  }
  if (todo.empty()) return TRANSCRIBE_OK;
  // Only tensor descriptions live in this context (no_alloc), so its size depends on the number of
  // tensors, not on their data.
  ggml_context_ptr ctx(ggml_init({.mem_size = todo.size() * ggml_tensor_overhead() + 256, .mem_buffer = nullptr,
                                  .no_alloc = true}));
  if (ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<ggml_tensor*> created;
  for (const auto& [slot, src] : todo) {
    ggml_tensor* t = ggml_new_tensor(ctx.get(), GGML_TYPE_F32, GGML_MAX_DIMS, src->ne);
    if (t == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_set_name(t, ggml_get_name(src));
    created.push_back(t);
  }
  ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), selection.primary));
  if (buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, options.alloc_failed, label);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Marking the buffer as weights lets ggml's scheduler prefer this backend for operations that
  // use them.
  ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const ggml_type_traits* traits = ggml_get_type_traits(options.from);
  // Without a converter this still returns OK: the new context and buffer are freed on return, and
  // the slots keep their original tensors.
  if (traits == nullptr || traits->to_float == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_WARN, options.no_conversion, label);
    return TRANSCRIBE_OK;
  }
  std::vector<unsigned char> stored;
  std::vector<float> f32;
  for (size_t i = 0; i < todo.size(); ++i) {
    ggml_tensor* src = todo[i].second;
    const int64_t n = ggml_nelements(src);
    stored.resize(ggml_nbytes(src));
    f32.resize(static_cast<size_t>(n));
    ggml_backend_tensor_get(src, stored.data(), 0, stored.size());
    traits->to_float(stored.data(), f32.data(), n);
    ggml_backend_tensor_set(created[i], f32.data(), 0, f32.size() * sizeof(float));
    *todo[i].first = created[i];
  }
  *out_ctx = std::move(ctx);
  *out_buffer = std::move(buffer);
  // The slots now point into *out_ctx and *out_buffer, so the caller must keep both for as long as
  // the weights are used.
  transcribe_log(TRANSCRIBE_LOG_INFO, options.promoted, label, todo.size());
  return TRANSCRIBE_OK;
}

transcribe_status promote_conv_pw_weights_f32(const BackendSelection& selection,
                                              const PromotionList& list, const char* label,
                                              ggml_context_ptr* out_ctx,
                                              ggml_backend_buffer_ptr* out_buffer) {
  return promote_weights_f32(selection, list, label, out_ctx, out_buffer);
}

}  // namespace transcribe
