/*
 * Records which tensors a load looks up by name and then refuses a file that holds others. A
 * TensorUse registers itself on its thread, note_tensor_taken adds names to the newest one, and
 * refuse_untaken_tensors compares the file with that set, so it must run after every lookup is
 * done.
 */
#include "engine/core/tensor_use.h"

#include <cstring>
#include <vector>

#include "engine/core/log.h"

namespace transcribe {
namespace {

// The loads running on this thread, the newest last (a test may keep several contexts at once and
// drop them in any order).
thread_local std::vector<TensorUse*> t_living;

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

}  // namespace

TensorUse::TensorUse() { t_living.push_back(this); }

// Removes by value, not from the end, so contexts may die in any order and the newest survivor
// collects names again.
TensorUse::~TensorUse() { std::erase(t_living, this); }

void note_tensor_taken(const char* name) {
  if (!t_living.empty() && name != nullptr) t_living.back()->names_.insert(name);
}

ggml_tensor* find_weight(ggml_context* ctx, const char* name) {
  ggml_tensor* t = ctx != nullptr && name != nullptr ? ggml_get_tensor(ctx, name) : nullptr;
  // A failed lookup is not recorded.
  if (t != nullptr) note_tensor_taken(name);
  return t;
}

transcribe_status refuse_untaken_tensors(const TensorUse& use, const gguf_context* gguf, const char* label,
                                         std::span<const PartCount> counts,
                                         std::initializer_list<std::string_view> optional) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  for (int64_t i = 0; i < gguf_get_n_tensors(gguf); ++i) {
    const char* name = gguf_get_tensor_name(gguf, i);
    if (use.taken(name) || starts_with(name, "frontend.")) continue;
    bool switched_off = false;
    for (std::string_view prefix : optional) {
      // An empty prefix would match every name and disable the whole check, so it is skipped.
      switched_off = switched_off || (!prefix.empty() && std::string_view(name).starts_with(prefix));
    }
    if (switched_off) continue;
    for (const PartCount& c : counts) {
      if (part_number(name, c.prefix) < 0) continue;
      const int64_t k = gguf_find_key(gguf, c.key);
      // The type is checked first because gguf_get_val_u32 aborts on a key of another type.
      if (k >= 0 && gguf_get_kv_type(gguf, k) == GGUF_TYPE_UINT32) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: the file holds tensor \"%s\", which %s = %u leaves out", label, name,
                       c.key, gguf_get_val_u32(gguf, k));
      } else {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: the file holds tensor \"%s\", which %s leaves out", label, name,
                       c.key);
      }
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: the file holds tensor \"%s\", which none of its settings take", label,
                   name);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
