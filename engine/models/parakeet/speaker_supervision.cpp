#include "engine/models/parakeet/speaker_supervision.h"

#include <algorithm>

namespace transcribe::parakeet {

namespace {

float spk_sup_peak(const std::vector<float>& probs, int32_t n_speakers, int32_t column, int32_t from, int32_t to) {
  float best = -1.0f;
  for (int32_t t = from; t < to; ++t) {
    best = std::max(best, probs[static_cast<size_t>(t) * static_cast<size_t>(n_speakers) + static_cast<size_t>(column)]);
  }
  return best;
}

}  // namespace

void mask_speaker_features(std::vector<float>& mel, int32_t n_bins, int32_t n_frames, int32_t subsampling_factor,
                           const SpeakerSupervision& sup) {
  const int32_t factor = subsampling_factor < 1 ? 8 : subsampling_factor;
  const auto& activity = sup.target_activity;
  for (int32_t b = 0; b < n_bins; ++b) {
    float* row = mel.data() + static_cast<size_t>(b) * static_cast<size_t>(n_frames);
    for (int32_t j = 0; j < n_frames; ++j) {
      const size_t k = static_cast<size_t>(j / factor);
      if (row[j] == 0.0f) {
        row[j] = sup.fill;
      } else if (k >= activity.size() || !(activity[k] > sup.threshold)) {
        row[j] = 0.0f;
      }
    }
  }
}

std::vector<int32_t> active_speakers(const std::vector<float>& probs, int32_t n_frames, int32_t n_speakers,
                                     float threshold) {
  std::vector<int32_t> active;
  for (int32_t k = 0; k < n_speakers; ++k) {
    if (spk_sup_peak(probs, n_speakers, k, 0, n_frames) > threshold) active.push_back(k);
  }
  return active;
}

std::vector<float> speaker_activity(const std::vector<float>& probs, int32_t n_frames, int32_t n_speakers,
                                    int32_t speaker) {
  std::vector<float> column(static_cast<size_t>(std::max(n_frames, 0)));
  for (int32_t t = 0; t < n_frames; ++t) {
    column[static_cast<size_t>(t)] =
        probs[static_cast<size_t>(t) * static_cast<size_t>(n_speakers) + static_cast<size_t>(speaker)];
  }
  return column;
}

std::vector<float> background_activity(const std::vector<float>& probs, int32_t n_frames, int32_t n_speakers,
                                       const std::vector<int32_t>& active, int32_t speaker, float threshold) {
  std::vector<float> background(static_cast<size_t>(std::max(n_frames, 0)), 0.0f);
  for (int32_t t = 0; t < n_frames; ++t) {
    for (int32_t other : active) {
      if (other == speaker) continue;
      if (probs[static_cast<size_t>(t) * static_cast<size_t>(n_speakers) + static_cast<size_t>(other)] > threshold) {
        background[static_cast<size_t>(t)] = 1.0f;
        break;
      }
    }
  }
  return background;
}

std::vector<int32_t> kernel_kept_frames(const std::vector<float>& probs, int32_t n_frames, int32_t n_speakers,
                                        int32_t speaker, int32_t chunk_frames, float threshold) {
  std::vector<int32_t> kept;
  if (chunk_frames < 1 || n_frames < 1) return kept;
  const int32_t H = chunk_frames;
  const int32_t n_chunks = (n_frames + H - 1) / H;
  for (int32_t i = 0; i < n_chunks; ++i) {
    const int32_t end = std::min(n_frames, H * (i + 1));
    // The chunk before counts too: the encoder's left context carries its speech into this one.
    if (!(spk_sup_peak(probs, n_speakers, speaker, std::max(H * (i - 1), 0), end) > threshold)) continue;
    for (int32_t f = H * i; f < end; ++f) kept.push_back(f);
    if (i == n_chunks - 1) kept.push_back(end);
  }
  return kept;
}

int64_t kept_start_ms(int64_t t0_ms, const std::vector<int32_t>& kept, int32_t frame_ms) {
  const int64_t last = static_cast<int64_t>(kept.size()) - 1;
  const int64_t index = std::min(std::max<int64_t>(t0_ms, 0) / frame_ms, last);
  return static_cast<int64_t>(frame_ms) * kept[static_cast<size_t>(index)];
}

int64_t kept_end_ms(int64_t t1_ms, const std::vector<int32_t>& kept, int32_t frame_ms) {
  const int64_t last = static_cast<int64_t>(kept.size()) - 1;
  const int64_t index = std::min((t1_ms < 2 ? 0 : t1_ms - 1) / frame_ms, last);
  return frame_ms + static_cast<int64_t>(frame_ms) * kept[static_cast<size_t>(index)];
}

}  // namespace transcribe::parakeet
