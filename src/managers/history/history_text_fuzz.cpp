// Word counting, day parsing and first-name extraction on arbitrary bytes: no crash, and the
// results keep their promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "managers/dictation_stats/first_name.h"
#include "managers/history/local_time.h"
#include "managers/history/word_count.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // At most one word per code unit.
  if (velto::history::count_words(text) > size) std::abort();
  if (velto::history::is_blank(text) && velto::history::count_words(text) != 0) std::abort();
  if (auto day = velto::history::parse_day(text); day && velto::history::format_day(*day) != text) std::abort();
  if (auto name = velto::dictation_stats::first_name_from_full_name(text)) {
    // At most 40 code points of at most 4 bytes each.
    if (name->empty() || name->size() > 160) std::abort();
  }
  return 0;
}
