// Initialiser of the family's extension record (voxtral_realtime_ext.h).

#include "engine/models/voxtral_realtime/voxtral_realtime_ext.h"

#include <cstring>

// Callers fill this record by its layout, so a compiler or a new field that moves it stops the
// build; with a 4-byte size_t it would be 20 bytes, not 24.
static_assert(sizeof(transcribe_voxtral_realtime_stream_ext) == 24);
static_assert(offsetof(transcribe_voxtral_realtime_stream_ext, num_delay_tokens) == 16);
static_assert(offsetof(transcribe_voxtral_realtime_stream_ext, min_decode_interval_ms) == 20);
static_assert(TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_TYPE == TRANSCRIBE_FOURCC('V', 'R', 'S', 'T'));

extern "C" transcribe_voxtral_realtime_stream_ext* transcribe_voxtral_realtime_stream_ext_init(
    transcribe_voxtral_realtime_stream_ext* ext) {
  if (ext == nullptr) return nullptr;
  std::memset(ext, 0, sizeof *ext);
  ext->struct_size = sizeof *ext;
  ext->type = TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_TYPE;
  // The memset's 0 would be an explicit request, and a delay of 0 is refused.
  ext->num_delay_tokens = -1;
  ext->min_decode_interval_ms = -1;
  return ext;
}
