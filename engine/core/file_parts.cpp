#include "engine/core/file_parts.h"

#include <algorithm>
#include <vector>

#include "engine/core/log.h"

namespace transcribe {

int64_t part_number(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return -1;
  const std::string_view rest = name.substr(prefix.size());
  const size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
  // A part is numbered as the loaders name it ("%d"): no sign, no leading zero, and short enough
  // for an int64 by far.
  if (digits == 0 || digits > 18 || digits == rest.size() || rest[digits] != '.') return -1;
  if (rest[0] == '0' && digits > 1) return -1;
  int64_t n = 0;
  for (size_t i = 0; i < digits; ++i) n = n * 10 + (rest[i] - '0');
  return n;
}

transcribe_status check_parts_held(const gguf_context* gguf, const char* label, std::span<const PartCount> parts) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t n_tensors = gguf_get_n_tensors(gguf);
  for (const PartCount& p : parts) {
    if (p.count < 1) continue;
    // n tensors hold at most n parts, so among the first n + 1 one is missing when the count
    // is larger: the table never outgrows the file.
    std::vector<bool> held(static_cast<size_t>(std::min(p.count, n_tensors + 1)), false);
    for (int64_t i = 0; i < n_tensors; ++i) {
      const int64_t k = part_number(gguf_get_tensor_name(gguf, i), p.prefix);
      if (k >= 0 && k < static_cast<int64_t>(held.size())) held[static_cast<size_t>(k)] = true;
    }
    const auto missing = std::find(held.begin(), held.end(), false);
    if (missing == held.end()) continue;
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "%s: \"%s\" counts %lld parts \"%s<n>.\", and the file holds none numbered %lld", label, p.key,
                   static_cast<long long>(p.count), p.prefix, static_cast<long long>(missing - held.begin()));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
