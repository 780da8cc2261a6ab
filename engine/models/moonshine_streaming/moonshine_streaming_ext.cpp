// Initialiser of the family's extension record (moonshine_streaming_ext.h).

#include "engine/models/moonshine_streaming/moonshine_streaming_ext.h"

#include <cstring>

// The sum 8 + 4 + 4 + 4 + 4 holds only where size_t is 8 bytes wide; a 32-bit build stops here.
static_assert(sizeof(transcribe_moonshine_streaming_stream_ext) == 24);
static_assert(offsetof(transcribe_moonshine_streaming_stream_ext, min_decode_interval_ms) == 16);

extern "C" transcribe_moonshine_streaming_stream_ext* transcribe_moonshine_streaming_stream_ext_init(
    transcribe_moonshine_streaming_stream_ext* ext) {
  if (ext == nullptr) return nullptr;
  std::memset(ext, 0, sizeof *ext);
  ext->struct_size = sizeof *ext;
  ext->type = TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_TYPE;
  // Must follow the memset: a zero left here would count as a real interval, re-decoding after
  // each new frame instead of every 240 ms.
  ext->min_decode_interval_ms = -1;
  return ext;
}
