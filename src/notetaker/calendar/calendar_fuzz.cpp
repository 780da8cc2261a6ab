// Feeds are untrusted text: reading and expanding one must never crash, whatever it holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "notetaker/calendar/recurrence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velto::calendar::parse_ics(text, 1'772'323'200'000, 1'772'323'200'000 + 14LL * 86'400'000);
  return 0;
}
