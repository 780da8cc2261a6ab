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
  return find_speech_regions(frame_energies(samples), samples.size());
}

std::vector<SpeechRegion> find_speech_regions(const std::vector<float>& energy, size_t samples) {
  if (samples < kRegionFrame) return {};
  const std::vector<FrameRun> merged = merged_speech_runs(energy);

  // A stack taken from the back, so runs (and the halves of a split) come out first to last.
  // At a split, each half's margin reaches only over frames as quiet as the split's: a margin of
  // speech would be heard by both halves, and its words written twice.
  struct Pending {
    FrameRun run;
    size_t margin_before = kRegionMargin, margin_after = kRegionMargin;  // samples
  };
  std::vector<Pending> pending;
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) pending.push_back({*it});
  std::vector<Pending> kept;
  while (!pending.empty()) {
    const Pending p = pending.back();
    const FrameRun r = p.run;
    pending.pop_back();
    const size_t len = r.end - r.start;
    if (len < kRegionMinFrames) continue;
    if (len <= kRegionMaxFrames) {
      kept.push_back(p);
      continue;
    }
    // Among equally quiet frames, the first of the longest run of them: in speech with digital
    // silence between words, a pause between sentences rather than the gap inside a sentence.
    size_t cut = r.start + kSplitFrom, cut_run = 0;
    for (size_t f = r.start + kSplitFrom; f <= r.start + kSplitTo;) {
      size_t run = 1;
      while (f + run <= r.start + kSplitTo && energy[f + run] == energy[f]) ++run;
      if (energy[f] < energy[cut] || (energy[f] == energy[cut] && run > cut_run)) {
        cut = f;
        cut_run = run;
      }
      f += run;
    }
    size_t quiet_after = 0, quiet_before = 0;  // frames as quiet as the split, from it on and before it
    while (cut + quiet_after < energy.size() && energy[cut + quiet_after] <= energy[cut] &&
           quiet_after * kRegionFrame < kRegionMargin)
      ++quiet_after;
    while (quiet_before < cut && energy[cut - quiet_before - 1] <= energy[cut] && quiet_before * kRegionFrame < kRegionMargin)
      ++quiet_before;
    pending.push_back({{cut, r.end}, std::min(quiet_before * kRegionFrame, kRegionMargin), p.margin_after});
    pending.push_back({{r.start, cut}, p.margin_before, std::min(quiet_after * kRegionFrame, kRegionMargin)});
  }

  std::sort(kept.begin(), kept.end(), [](const Pending& a, const Pending& b) { return a.run.start < b.run.start; });
  std::vector<SpeechRegion> out;
  out.reserve(kept.size());
  for (const Pending& p : kept) {
    const size_t start = p.run.start * kRegionFrame, end = p.run.end * kRegionFrame;
    out.push_back({start > p.margin_before ? start - p.margin_before : 0, std::min(end + p.margin_after, samples)});
  }
  return out;
}

}  // namespace velto::notetaker
