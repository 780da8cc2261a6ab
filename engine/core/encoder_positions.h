#pragma once
// The audio an encoder's position table was made for. Families whose positions are computed for
// any input length still transcribe past it, with a warning that the text may be worse there.

#include <cstdint>

namespace transcribe {

// `positions` encoder frames of `subsampling` mel frames of `hop_length` samples, in milliseconds
// at `sample_rate`; 0 when a factor is not positive (the file names no limit).
int64_t positions_audio_ms(int64_t positions, int64_t subsampling, int64_t hop_length, int64_t sample_rate);

// Warns, under `label`, that an utterance of `frames` encoder frames (`audio_s` seconds) runs past
// the `positions` frames (`max_audio_ms`) the model's positions were made for; nothing when it
// does not or when `positions` is not positive.
void warn_past_positions(const char* label, int32_t frames, int32_t positions, double audio_s, int64_t max_audio_ms);

}  // namespace transcribe
