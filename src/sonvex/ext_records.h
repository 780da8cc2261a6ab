#pragma once
// Family extension records the binding attaches to the engine's run and stream parameters, with
// their initialisers. Layouts are the engine's: a 16-byte header (size, FourCC type, zero), then
// the family's fields, little-endian. The families export their own records and initialisers
// (parakeet_ext.h, whisper_ext.h, sortformer_ext.h, moonshine_streaming_ext.h,
// voxtral_realtime_ext.h).

#include <cstddef>
#include <cstdint>

#include "engine/include/transcribe.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_ext.h"
#include "engine/models/parakeet/parakeet_ext.h"
#include "engine/models/sortformer/sortformer_ext.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_ext.h"
#include "engine/models/whisper/whisper_ext.h"

namespace velto::sonvex {

inline constexpr uint32_t kSortformerTag = TRANSCRIBE_SORTFORMER_STREAM_EXT_TYPE;
static_assert(kSortformerTag == TRANSCRIBE_FOURCC('S', 'F', 'S', 'T'));
static_assert(TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_TYPE == TRANSCRIBE_FOURCC('V', 'R', 'S', 'T'));

}  // namespace velto::sonvex
