#pragma once
// The numbered parts of a model file (its layers and blocks: the tensors named a prefix, a
// number, then ".", as "enc.blocks.3.ff1.linear1.weight") and the settings that count them.
//
// A family sizes its per-part tables (weights, folded norms, caches) by a count before binding
// a tensor of them, so a count the file does not back would cost memory and time in proportion
// to the setting alone: a parakeet file saying 16,777,215 encoder layers took 5.4 GB and seconds
// before its fifth layer was found missing. A loader therefore checks, right after reading its
// settings and before it allocates anything they size, that the file's own tensor list holds
// every part each count promises.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include <gguf.h>

#include "engine/include/transcribe.h"

namespace transcribe {

// A setting that counts numbered parts of the file: the tensors named `prefix`, a part number,
// then ".". `count` is how many parts the settings promise (parts 0 … count − 1; a setting may
// promise fewer parts than its value says, as a SAN-M encoder whose first block is named apart);
// below 0 when only the prefix and key are known (a list of what a file may hold, checked by
// refuse_untaken_tensors alone).
struct PartCount {
  const char* prefix;
  const char* key;
  int64_t count = -1;
};

// The part number of `name` under `prefix` (prefix, decimal digits without a leading zero,
// then "."), or -1 when `name` is no part of it.
int64_t part_number(std::string_view name, std::string_view prefix);

// 0 when, for every entry with a count of 1 or more, the file lists at least one tensor of each
// part 0 … count − 1; otherwise TRANSCRIBE_ERR_GGUF_LOAD after one error line naming the
// setting and the first part missing: `<label>: "<key>" counts 16777215 parts
// "enc.blocks.<n>.", and the file holds none numbered 4`. Reads the tensor descriptions only;
// its memory follows the file's tensor count, never a count. A null `gguf` gives 1.
transcribe_status check_parts_held(const gguf_context* gguf, const char* label, std::span<const PartCount> parts);
inline transcribe_status check_parts_held(const gguf_context* gguf, const char* label,
                                          std::initializer_list<PartCount> parts) {
  return check_parts_held(gguf, label, std::span<const PartCount>(parts.begin(), parts.size()));
}

}  // namespace transcribe
