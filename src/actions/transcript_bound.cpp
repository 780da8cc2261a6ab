/*
 * Limits the length of a transcript by the length of its recording. The limit is worked out from
 * the sample count, the text is compared by bytes first and by characters only if that fails, and
 * a text over the limit becomes an error with both figures in it.
 */
#include "actions/transcript_bound.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace velto::actions {
namespace {

constexpr size_t kSampleRate = 16000;
constexpr size_t kCharactersPerSecond = 100;
constexpr size_t kFloorCharacters = 1000;

size_t characters(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// Whole seconds and the remainder are scaled apart, so a huge sample count is never multiplied by
// 100. For 168000 samples: 10 * 100 + 8000 * 100 / 16000 = 1050.
size_t most_transcript_characters(size_t samples) {
  return std::max(kFloorCharacters, samples / kSampleRate * kCharactersPerSecond +
                                        samples % kSampleRate * kCharactersPerSecond / kSampleRate);
}

Status check_transcript_length(std::string_view text, size_t samples) {
  // Characters are never more than bytes: most texts need no counting.
  const size_t most = most_transcript_characters(samples);
  if (text.size() <= most) return {};
  const size_t n = characters(text);
  if (n <= most) return {};
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(samples) / kSampleRate);
  return make_error(ErrorCode::InvalidArgument,
                    "The transcript came out as " + std::to_string(n) + " characters for " + seconds +
                        " s of speech, far more than speech that long holds, so nothing was typed. The model file "
                        "may be damaged; try another model.");
}

}  // namespace velto::actions
