#pragma once
// Writes a recording (16 kHz mono float samples) as a canonical 16-bit PCM WAV file and reads it
// back to make sure every sample arrived.

#include <filesystem>
#include <vector>

#include "utils/result.h"

namespace velto::audio {

// Replaces any file at `path`. Each sample becomes x × 32767 truncated toward zero and clamped
// to the 16-bit range (NaN becomes 0). Errors: the writer's or reader's message, or
// "WAV sample count mismatch: expected {}, got {}". A partly written file may remain on error.
Status save_wav_file(const std::filesystem::path& path, const std::vector<float>& samples);

// The 16-bit value a sample is stored as.
int16_t wav_sample_from_float(float x);

}  // namespace velto::audio
