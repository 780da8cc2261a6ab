#include "audio_toolkit/vad/vad_gate.h"

namespace velto::audio {

VadGate::VadGate(std::unique_ptr<VoiceActivityDetector> inner, uint64_t preroll_frames, uint64_t hangover_frames,
                 uint64_t onset_frames)
    : inner_(std::move(inner)),
      preroll_frames_(preroll_frames),
      hangover_frames_(hangover_frames),
      onset_frames_(onset_frames) {}

Result<VadFrame> VadGate::push(std::span<const float> frame) {
  // Reuse the storage of the frame that falls out of the ring.
  GateFrame entry;
  if (ring_.size() >= preroll_frames_ + 1) {
    entry = std::move(ring_.front());
    ring_.pop_front();
  }
  entry.samples.assign(frame.begin(), frame.end());
  entry.emitted = false;
  entry.voiced = false;
  ring_.push_back(std::move(entry));
  while (ring_.size() > preroll_frames_ + 1) ring_.pop_front();

  auto voiced = inner_->is_speech(frame);
  if (!voiced) {
    // The recorder keeps a frame the backend failed on as if it were speech, so it is already in
    // the recording and a later onset must not release it again.
    ring_.back().emitted = true;
    return std::move(voiced).take_error();
  }
  const bool v = *voiced;
  ring_.back().voiced = v;

  if (in_speech_) {
    if (v) {
      hangover_left_ = hangover_frames_;
    } else if (hangover_left_ == 0) {
      in_speech_ = false;
      return VadFrame::Noise();
    } else {
      --hangover_left_;
    }
    ring_.back().emitted = true;
    return VadFrame::Speech(frame);
  }

  if (!v) {
    onset_count_ = 0;
    return VadFrame::Noise();
  }
  if (++onset_count_ < onset_frames_) return VadFrame::Noise();

  in_speech_ = true;
  hangover_left_ = hangover_frames_;
  onset_count_ = 0;
  onset_buffer_.clear();
  // Frames already emitted during the previous segment's hangover are in the recording once;
  // releasing them again would repeat that audio.
  for (GateFrame& f : ring_) {
    if (f.emitted) continue;
    onset_buffer_.insert(onset_buffer_.end(), f.samples.begin(), f.samples.end());
    f.emitted = true;
  }
  return VadFrame::Speech(onset_buffer_);
}

Result<bool> VadGate::is_speech(std::span<const float> frame) {
  auto r = push(frame);
  if (!r) return std::move(r).take_error();
  return r->speech;
}

std::optional<GateState> VadGate::gate_state() const {
  GateState s;
  for (auto it = ring_.rbegin(); it != ring_.rend() && !it->emitted; ++it) {
    ++s.withheld_frames;
    if (it->voiced) ++s.withheld_voiced;
  }
  s.onset_counter = onset_count_;
  s.hangover_counter = hangover_left_;
  s.in_speech = in_speech_;
  return s;
}

void VadGate::reset() {
  inner_->reset();
  ring_.clear();
  onset_buffer_.clear();
  hangover_left_ = 0;
  onset_count_ = 0;
  in_speech_ = false;
}

}  // namespace velto::audio
