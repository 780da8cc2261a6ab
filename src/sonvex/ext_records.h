#pragma once
// Family extension records the binding attaches to the engine's run and stream parameters, with
// their initialisers. Layouts are the engine's: a 16-byte header (size, FourCC type, zero), then
// the family's fields, little-endian. Families the engine builds export their own records and
// initialisers (parakeet_ext.h, whisper_ext.h, moonshine_streaming_ext.h); the records here stand in for the families it
// does not.

#include <cstddef>
#include <cstdint>

#include "engine/include/transcribe.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_ext.h"
#include "engine/models/parakeet/parakeet_ext.h"
#include "engine/models/whisper/whisper_ext.h"

extern "C" {

// Streaming settings of a sortformer diarisation run (a run extension despite its name).
typedef struct transcribe_sortformer_stream_ext {
  size_t struct_size;  // 24
  uint32_t type;       // "SFST"
  uint32_t reserved;
  uint32_t preset;  // 0 the model's own settings, 1 very high, 2 high, 3 low latency
  uint32_t reserved2;
} transcribe_sortformer_stream_ext;

// Zeroes bytes 8..23 and sets size 24 and type "SFST" (preset 0). A null pointer is ignored.
TRANSCRIBE_API void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext* ext);

}  // extern "C"

namespace velto::sonvex {

inline constexpr uint32_t kSortformerTag = TRANSCRIBE_FOURCC('S', 'F', 'S', 'T');
inline constexpr uint32_t kVoxtralStreamTag = TRANSCRIBE_FOURCC('V', 'R', 'S', 'T');

struct VoxtralStreamExt {
  size_t struct_size;
  uint32_t type;
  uint32_t reserved;
  int32_t num_delay_tokens;
  int32_t min_decode_interval_ms;
};
static_assert(sizeof(VoxtralStreamExt) == 24);

static_assert(sizeof(transcribe_sortformer_stream_ext) == 24);

// The family's defaults: -1 ("the model's own value") for every streaming field.
void init_voxtral_stream_ext(VoxtralStreamExt* ext);

}  // namespace velto::sonvex
