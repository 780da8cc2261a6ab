#pragma once
// Family extension records the binding attaches to the engine's run and stream parameters, with
// their initialisers. Layouts are the engine's: a 16-byte header (size, FourCC type, zero), then
// the family's fields, little-endian. Families the engine builds export their own records and
// initialisers (parakeet_ext.h, whisper_ext.h, sortformer_ext.h); the records here stand in for
// the families it does not.

#include <cstddef>
#include <cstdint>

#include "engine/include/transcribe.h"
#include "engine/models/parakeet/parakeet_ext.h"
#include "engine/models/sortformer/sortformer_ext.h"
#include "engine/models/whisper/whisper_ext.h"

namespace velto::sonvex {

inline constexpr uint32_t kSortformerTag = TRANSCRIBE_SORTFORMER_STREAM_EXT_TYPE;
static_assert(kSortformerTag == TRANSCRIBE_FOURCC('S', 'F', 'S', 'T'));
inline constexpr uint32_t kMoonshineStreamTag = TRANSCRIBE_FOURCC('M', 'S', 'S', 'T');
inline constexpr uint32_t kVoxtralStreamTag = TRANSCRIBE_FOURCC('V', 'R', 'S', 'T');

struct MoonshineStreamExt {
  size_t struct_size;
  uint32_t type;
  uint32_t reserved;
  int32_t min_decode_interval_ms;
  int32_t pad;
};
static_assert(sizeof(MoonshineStreamExt) == 24);

struct VoxtralStreamExt {
  size_t struct_size;
  uint32_t type;
  uint32_t reserved;
  int32_t num_delay_tokens;
  int32_t min_decode_interval_ms;
};
static_assert(sizeof(VoxtralStreamExt) == 24);

// The families' defaults: -1 ("the model's own value") for every streaming field.
void init_moonshine_stream_ext(MoonshineStreamExt* ext);
void init_voxtral_stream_ext(VoxtralStreamExt* ext);

}  // namespace velto::sonvex
