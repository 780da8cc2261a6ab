#pragma once
// A recording of more than half a minute, or longer than its model takes well (the model's
// `max_audio_ms`), is transcribed a stretch of sound at a time and the texts are joined in order.
// Silence between the stretches and long noise inside them are left out: a model that hears
// minutes of nothing around a few words loses some of them, or hears words in the noise.
// Sounds less than 780 ms apart are one stretch, as in a meeting's speech regions; 3 s or more
// of sound in which the voice gate of a dictation (the user's detector) hears no speech is noise.
// Shorter sound stays whatever the detector says, so a voice it misses keeps its words. Each
// piece keeps the gate's 450 ms of margin either side. Shorter recordings go to the model whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio_toolkit/vad/voice_activity_detector.h"

namespace velto::transcription {

// Samples [start, end) of a 16 kHz mono recording.
struct Piece {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const Piece&) const = default;
};

// Up to this many samples (30 s), a recording within its model's bound is one piece.
inline constexpr size_t kWholeRecording = 30 * 16000;

// Whether `samples` samples go to a model with the bound `max_samples` (0: none) as one piece.
bool transcribed_whole(size_t samples, size_t max_samples);

// Hands out the pieces of a recording one at a time, scanning only as far as the next one needs,
// so a caller can send a piece before the rest is looked at. A frame is sound when its root mean
// square is above kSilence; `voice` (its own frame size; none: all sound is speech) tells speech
// from noise in stretches of 3 s or more, from a reset at each, and a frame it fails on counts
// as speech. Pieces are in order, never overlap, and
// none is longer than `max_samples` (0: no bound): longer sound is cut before its quietest frame
// in the last half of the bound. A recording transcribed whole is one piece. Not thread-safe;
// `samples` and `voice` must outlive it.
class PiecePlanner {
 public:
  static constexpr float kSilence = 0.002f;  // about -54 dBFS

  PiecePlanner(std::span<const float> samples, size_t max_samples, audio::VoiceActivityDetector* voice = nullptr);

  std::optional<Piece> next();
  // Samples of the pieces handed out so far.
  size_t samples_in_pieces() const { return in_pieces_; }
  size_t pieces_handed() const { return pieces_handed_; }

 private:
  // Scans frames until a stretch ends (or the recording does) and queues its pieces.
  void scan_to_next_stretch();
  void queue_stretch(size_t first_frame, size_t end_frame);
  void queue_part(size_t first_frame, size_t end_frame);
  bool heard_as_speech(size_t frame);

  std::span<const float> samples_;
  size_t max_samples_;
  audio::VoiceActivityDetector* voice_;
  size_t frame_;               // samples per frame: the detector's, else 480
  size_t merge_gap_frames_;    // silence within one stretch
  std::vector<float> energy_;  // of every frame scanned so far
  size_t scanned_ = 0;         // frames scanned
  size_t last_sound_ = 0;      // the latest frame above kSilence
  std::optional<size_t> stretch_start_;
  size_t pieces_end_ = 0;  // end of the last piece queued
  size_t in_pieces_ = 0;
  size_t pieces_handed_ = 0;
  std::vector<Piece> ready_;  // queued pieces, oldest first
  size_t handed_ = 0;         // of ready_
};

// Every piece at once (its detector calls included).
std::vector<Piece> plan_pieces(std::span<const float> samples, size_t max_samples,
                               audio::VoiceActivityDetector* voice = nullptr);

// The samples of `max_audio_ms` at 16 kHz (0 for none).
size_t samples_of_ms(int64_t max_audio_ms);

}  // namespace velto::transcription
