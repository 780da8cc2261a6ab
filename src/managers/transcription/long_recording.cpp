#include "managers/transcription/long_recording.h"

#include "notetaker/speech_regions/speech_regions.h"

namespace velto::transcription {
namespace {

using notetaker::kRegionFrame;

// The quietest of frames [from, to), the one nearest `middle` (a frame index, times two) among
// equals: in a pause of silence, its middle.
size_t quietest_frame(const std::vector<float>& energy, size_t from, size_t to, size_t middle_x2) {
  size_t best = from;
  auto distance = [&](size_t f) { return f * 2 > middle_x2 ? f * 2 - middle_x2 : middle_x2 - f * 2; };
  for (size_t f = from + 1; f < to; ++f) {
    if (energy[f] < energy[best] || (energy[f] == energy[best] && distance(f) < distance(best))) best = f;
  }
  return best;
}

}  // namespace

std::vector<Piece> plan_pieces(std::span<const float> samples, size_t max_samples) {
  const size_t n = samples.size();
  if (max_samples == 0 || n <= max_samples) return {{0, n}};
  const std::vector<float> energy = notetaker::frame_energies(samples);
  const std::vector<notetaker::FrameRun> runs = notetaker::merged_speech_runs(energy);
  // Runs are at least 27 frames apart: each pause between two gets a cut in a frame of its own.
  std::vector<size_t> ends;
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    const size_t f = quietest_frame(energy, runs[i].end, runs[i + 1].start, runs[i].end + runs[i + 1].start);
    ends.push_back(f * kRegionFrame + kRegionFrame / 2);
  }
  ends.push_back(n);
  std::vector<Piece> pieces;
  size_t start = 0;
  for (const size_t end : ends) {
    while (end - start > max_samples) {
      // Before a frame of the last half of the bound: its quietest, the latest among equals.
      const size_t first = (start + max_samples / 2 + kRegionFrame - 1) / kRegionFrame;
      const size_t last = (start + max_samples) / kRegionFrame;  // its start is still inside the bound
      size_t cut = last;
      for (size_t f = last; f-- > first;) {
        if (energy[f] < energy[cut]) cut = f;
      }
      // A bound shorter than a frame cuts where it ends.
      const size_t at = cut * kRegionFrame > start ? cut * kRegionFrame : start + max_samples;
      pieces.push_back({start, at});
      start = at;
    }
    pieces.push_back({start, end});
    start = end;
  }
  return pieces;
}

size_t samples_of_ms(int64_t max_audio_ms) { return max_audio_ms > 0 ? static_cast<size_t>(max_audio_ms) * 16 : 0; }

}  // namespace velto::transcription
