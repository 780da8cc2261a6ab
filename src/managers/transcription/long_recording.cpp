#include "managers/transcription/long_recording.h"

#include <algorithm>
#include <cmath>

namespace velto::transcription {
namespace {

constexpr size_t kDefaultFrame = 480;  // 30 ms
constexpr size_t kMergeGap = 12480;    // 780 ms: quieter than this, two sounds are one stretch
constexpr size_t kMargin = 7200;       // 450 ms either side, the gate's pre-roll and hang-over
constexpr size_t kNoise = 48000;       // 3 s of sound without speech

size_t frames_of(size_t samples, size_t frame) { return (samples + frame - 1) / frame; }

}  // namespace

bool transcribed_whole(size_t samples, size_t max_samples) {
  return samples <= kWholeRecording && (max_samples == 0 || samples <= max_samples);
}

PiecePlanner::PiecePlanner(std::span<const float> samples, size_t max_samples, audio::VoiceActivityDetector* voice)
    : samples_(samples), max_samples_(max_samples), voice_(voice) {
  frame_ = voice_ && voice_->frame_size() > 0 ? voice_->frame_size() : kDefaultFrame;
  if (!voice_ || voice_->frame_size() == 0) voice_ = nullptr;
  merge_gap_frames_ = frames_of(kMergeGap, frame_);
  if (transcribed_whole(samples_.size(), max_samples_)) {
    if (!samples_.empty()) ready_.push_back({0, samples_.size()});
    scanned_ = frames_of(samples_.size(), frame_);
  } else {
    energy_.reserve(frames_of(samples_.size(), frame_));
  }
}

std::optional<Piece> PiecePlanner::next() {
  if (handed_ == ready_.size()) {
    ready_.clear();
    handed_ = 0;
    scan_to_next_stretch();
  }
  if (handed_ == ready_.size()) return std::nullopt;
  const Piece piece = ready_[handed_++];
  in_pieces_ += piece.end - piece.start;
  ++pieces_handed_;
  return piece;
}

bool PiecePlanner::heard_as_speech(size_t f) {
  const size_t at = f * frame_;
  std::span<const float> frame = samples_.subspan(at, std::min(frame_, samples_.size() - at));
  std::vector<float> padded;
  if (frame.size() < frame_) {
    padded.assign(frame.begin(), frame.end());
    padded.resize(frame_, 0.0f);
    frame = padded;
  }
  auto speech = voice_->is_speech(frame);
  // A detector that cannot tell keeps the sound, as the recorder's gate does.
  return !speech || *speech;
}

void PiecePlanner::scan_to_next_stretch() {
  const size_t n = samples_.size(), frames = frames_of(n, frame_);
  while (scanned_ < frames) {
    const size_t f = scanned_++;
    const size_t at = f * frame_, len = std::min(frame_, n - at);
    double sum_sq = 0;
    for (size_t i = at; i < at + len; ++i) sum_sq += static_cast<double>(samples_[i]) * samples_[i];
    const float energy = static_cast<float>(std::sqrt(sum_sq / static_cast<double>(len)));
    energy_.push_back(energy);
    if (energy > kSilence) {
      if (!stretch_start_) stretch_start_ = f;
      last_sound_ = f;
    } else if (stretch_start_ && f - last_sound_ > merge_gap_frames_) {
      queue_stretch(*stretch_start_, last_sound_ + 1);
      stretch_start_.reset();
      if (handed_ < ready_.size()) return;
    }
  }
  if (stretch_start_) {
    queue_stretch(*stretch_start_, last_sound_ + 1);
    stretch_start_.reset();
  }
}

void PiecePlanner::queue_stretch(size_t first_frame, size_t end_frame) {
  // A stretch shorter than kNoise goes to the model whatever the detector would say of it, so a
  // voice it misses keeps its words. In a longer one, kNoise or more in which the detector hears
  // no speech is noise, and goes. The detector hears the whole stretch, its short pauses too.
  if (!voice_ || (end_frame - first_frame) * frame_ < kNoise) return queue_part(first_frame, end_frame);
  voice_->reset();
  std::vector<bool> speech(end_frame - first_frame);
  for (size_t f = first_frame; f < end_frame; ++f) speech[f - first_frame] = heard_as_speech(f);
  size_t from = 0;
  for (size_t f = 0; f < speech.size();) {
    if (speech[f]) {
      ++f;
      continue;
    }
    size_t quiet_end = f;
    while (quiet_end < speech.size() && !speech[quiet_end]) ++quiet_end;
    if ((quiet_end - f) * frame_ >= kNoise) {
      if (f > from) queue_part(first_frame + from, first_frame + f);
      from = quiet_end;
    }
    f = quiet_end;
  }
  if (speech.size() > from) queue_part(first_frame + from, end_frame);
}

void PiecePlanner::queue_part(size_t first_frame, size_t end_frame) {
  const size_t n = samples_.size();
  size_t start = std::max(first_frame * frame_ > kMargin ? first_frame * frame_ - kMargin : 0, pieces_end_);
  const size_t end = std::min(end_frame * frame_ + kMargin, n);
  // Speech longer than the bound: the cut goes before a frame of the last half of the bound, its
  // quietest, the latest among equals. Every frame up to `end` has been scanned: a stretch ends
  // only after more silence than its margin.
  while (max_samples_ > 0 && end > start && end - start > max_samples_) {
    const size_t first = (start + max_samples_ / 2 + frame_ - 1) / frame_;
    const size_t last = (start + max_samples_) / frame_;  // its start is still inside the bound
    size_t cut = last;
    for (size_t f = last; f-- > first;) {
      if (energy_[f] < energy_[cut]) cut = f;
    }
    // A bound shorter than a frame cuts where it ends.
    const size_t at = cut * frame_ > start ? cut * frame_ : start + max_samples_;
    ready_.push_back({start, at});
    start = at;
  }
  if (end > start) ready_.push_back({start, end});
  pieces_end_ = std::max(pieces_end_, end);
}

std::vector<Piece> plan_pieces(std::span<const float> samples, size_t max_samples,
                               audio::VoiceActivityDetector* voice) {
  PiecePlanner planner(samples, max_samples, voice);
  std::vector<Piece> out;
  while (auto piece = planner.next()) out.push_back(*piece);
  return out;
}

size_t samples_of_ms(int64_t max_audio_ms) { return max_audio_ms > 0 ? static_cast<size_t>(max_audio_ms) * 16 : 0; }

}  // namespace velto::transcription
