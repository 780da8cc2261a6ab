#pragma once
// The decoding routine every moonshine_streaming path shares, and its cache.
#include <cstdint>
#include <vector>

#include "engine/include/transcribe.h"
#include "engine/models/moonshine_streaming/model.h"

namespace transcribe::moonshine_streaming {

// Keeps the session's cache when it already holds T cross rows (positions back to 0), otherwise
// makes a new one of P self rows.
transcribe_status ensure_kv_cache(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, int32_t T);

// Cross keys and values of T memory rows (D × T, frame-major) into the cache.
transcribe_status project_cross(MoonshineStreamingSession* s, const MoonshineStreamingModel& m,
                                const std::vector<float>& rows, int32_t T);

// Greedy decoding over the T ready cross rows, within the generation budget; fills the session's
// result (text, one token record per token, one segment). `partial` logs stops at debug level.
transcribe_status decode(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, int32_t T, bool dump,
                         bool partial);

}  // namespace transcribe::moonshine_streaming
