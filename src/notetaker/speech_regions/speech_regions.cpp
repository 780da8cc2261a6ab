#include "notetaker/speech_regions/speech_regions.h"

#include <algorithm>
#include <cmath>

namespace velto::notetaker {
namespace {

constexpr float kMinThreshold = 0.008f;
// Where a long run is split: its quietest frame in this window from the run's start.
constexpr size_t kSplitFrom = 416, kSplitTo = 832;

}  // namespace

std::vector<float> frame_energies(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size() / kRegionFrame + 1);
  for (size_t at = 0; at < samples.size(); at += kRegionFrame) {
    const size_t len = std::min(kRegionFrame, samples.size() - at);
    double sum_sq = 0;
    for (size_t i = at; i < at + len; ++i) sum_sq += static_cast<double>(samples[i]) * samples[i];
    out.push_back(static_cast<float>(std::sqrt(sum_sq / static_cast<double>(len))));
  }
  return out;
}

std::vector<FrameRun> merged_speech_runs(const std::vector<float>& energy) {
  const size_t n = energy.size();
  if (n == 0) return {};
  std::vector<float> sorted = energy;
  std::sort(sorted.begin(), sorted.end());
  const float low = sorted[n / 10], high = sorted[n * 9 / 10];
  const float threshold = std::max(std::min(3.0f * low, 0.5f * high), kMinThreshold);

  std::vector<FrameRun> runs;
  for (size_t i = 0; i < n;) {
    if (!(energy[i] > threshold)) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && energy[j] > threshold) ++j;
    runs.push_back({i, j});
    i = j;
  }

  std::vector<FrameRun> merged;
  for (const FrameRun& r : runs) {
    if (!merged.empty() && r.start <= merged.back().end + kRegionMergeGapFrames)
      merged.back().end = r.end;
    else
      merged.push_back(r);
  }
  return merged;
}

std::vector<SpeechRegion> find_speech_regions(std::span<const float> samples) {
  if (samples.size() < kRegionFrame) return {};
  const std::vector<float> energy = frame_energies(samples);
  const std::vector<FrameRun> merged = merged_speech_runs(energy);

  // A stack taken from the back, so runs (and the halves of a split) come out first to last.
  std::vector<FrameRun> pending(merged.rbegin(), merged.rend());
  std::vector<FrameRun> kept;
  while (!pending.empty()) {
    const FrameRun r = pending.back();
    pending.pop_back();
    const size_t len = r.end - r.start;
    if (len < kRegionMinFrames) continue;
    if (len <= kRegionMaxFrames) {
      kept.push_back(r);
      continue;
    }
    size_t cut = r.start + kSplitFrom;
    for (size_t f = cut + 1; f <= r.start + kSplitTo; ++f)
      if (energy[f] < energy[cut]) cut = f;
    pending.push_back({cut, r.end});
    pending.push_back({r.start, cut});
  }

  std::sort(kept.begin(), kept.end(), [](const FrameRun& a, const FrameRun& b) { return a.start < b.start; });
  std::vector<SpeechRegion> out;
  out.reserve(kept.size());
  for (const FrameRun& r : kept) {
    const size_t start = r.start * kRegionFrame;
    out.push_back({start > kRegionMargin ? start - kRegionMargin : 0,
                   std::min(r.end * kRegionFrame + kRegionMargin, samples.size())});
  }
  return out;
}

}  // namespace velto::notetaker
