// Custom chime files come from the user: the header walk must end and never read past the data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio_feedback/chimes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = velto::audio::wav_duration_of(std::string_view(reinterpret_cast<const char*>(data), size));
  if (d && !(d->count() >= 0)) __builtin_trap();
  return 0;
}
