#pragma once
// A recording longer than its model takes well (the model's `max_audio_ms`) is transcribed a
// stretch of speech at a time, cut in the pauses between them, and the texts are joined in order.
// The stretches are those the meeting passes find speech in (speech_regions.h), the short ones
// they leave out included; every sample belongs to one piece, so no word is left out.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velto::transcription {

// Samples [start, end) of a 16 kHz mono recording.
struct Piece {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const Piece&) const = default;
};

// The pieces of a recording longer than `max_samples`, covering [0, samples.size()) in order:
// one for each run of speech (merged_speech_runs), each cut at the quietest frame of the pause
// before the next run, the one nearest its middle; a piece still longer than the bound (speech or
// silence longer than it) is cut before the quietest frame of the last half of the bound. One
// piece when the recording is not longer than the bound, or the bound is 0.
std::vector<Piece> plan_pieces(std::span<const float> samples, size_t max_samples);

// The samples of `max_audio_ms` at 16 kHz (0 for none).
size_t samples_of_ms(int64_t max_audio_ms);

}  // namespace velto::transcription
