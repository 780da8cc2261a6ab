// Any settings file: the reader never crashes, and a record it accepts is written back as a file
// that reads as the same record (a non-finite offset, written null, excepted).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "notetaker/settings/notetaker_settings.h"

using namespace velto::notetaker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = parse_notetaker_settings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok() || !std::isfinite(parsed.value().widget_offset)) return 0;
  auto again = parse_notetaker_settings(write_notetaker_settings_text(parsed.value()));
  if (!again.ok() || !(again.value() == parsed.value())) std::abort();
  return 0;
}
