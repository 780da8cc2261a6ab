#pragma once
// A recording of more than half a minute, or longer than its model takes well (the model's
// `max_audio_ms`), is transcribed a stretch of sound at a time and the texts are joined in order.
// Silence between the stretches and long noise inside them are left out: a model that hears
// minutes of nothing around a few words loses some of them, or hears words in the noise.
// Sounds less than 780 ms apart are one stretch, as in a meeting's speech regions; 3 s or more
// of sound in which the voice gate of a dictation (the user's detector) hears no speech is noise.
// Shorter sound stays whatever the detector says, so a voice it misses keeps its words. What is
// silence follows the recording's own noise floor and loudness, so a quiet microphone's voice is
// sound. Each piece keeps the gate's 450 ms of margin either side; noise in a margin reaches the
// model as silence. Shorter recordings go to the model whole.
// A recording read from a file is read only as far as the next piece needs, and each piece's
// samples go once the next is asked for: memory follows the longest piece, not the file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio_toolkit/audio/utils/sample_source.h"
#include "audio_toolkit/vad/voice_activity_detector.h"
#include "managers/transcription/silence_level.h"
#include "utils/result.h"

namespace velto::transcription {

// Samples [start, end) of a 16 kHz mono recording. Where its margin reaches into noise, the
// samples of that noise at its start and end are given to the model as silence.
struct Piece {
  size_t start = 0;
  size_t end = 0;
  size_t silenced_before = 0;
  size_t silenced_after = 0;
  bool operator==(const Piece&) const = default;
};

// Up to this many samples (30 s), a recording within its model's bound is one piece.
inline constexpr size_t kWholeRecording = 30 * 16000;

// Whether `samples` samples go to a model with the bound `max_samples` (0: none) as one piece.
bool transcribed_whole(size_t samples, size_t max_samples);

// Hands out the pieces of a recording one at a time, reading and scanning it only as far as the
// next one needs, so a caller can send a piece before the rest is read. A frame is sound when its
// root mean square is above the recording's silence level (SilenceLevel); the voice detector (its
// own frame size; none: all sound is speech) tells speech from noise in stretches of 3 s or more,
// from a reset at each, and a frame it fails on counts as speech. Where a piece's margin reaches
// into noise, that noise is silenced (up to a frame before the speech's first sound louder than
// it, and from a frame after its last), so the model hears no words in it. Pieces are in order,
// never overlap, and none is longer than
// `max_samples` (0: no bound): longer sound is cut before its quietest frame in the last half of
// the bound. A recording transcribed whole is one piece. The samples of a piece are the window's
// (`window.samples(piece.start, piece.end)`) until the next call to next(), which releases them
// and whatever the pieces after cannot need. Not thread-safe; the window and the detector must
// outlive the planner.
class PiecePlanner {
 public:
  // Builds the detector for a recording that is not transcribed whole; may give none.
  using VoiceFactory = std::function<std::unique_ptr<audio::VoiceActivityDetector>()>;

  PiecePlanner(audio::SampleWindow& window, size_t max_samples, audio::VoiceActivityDetector* voice = nullptr);
  PiecePlanner(audio::SampleWindow& window, size_t max_samples, VoiceFactory voice);

  // The next piece, none after the last; the window's error when the recording cannot be read
  // as far as the piece (the planner then hands out nothing more).
  Result<std::optional<Piece>> next();
  // The recording goes to the model whole (known once next() has been called).
  bool whole() const { return whole_; }
  // Samples of the pieces handed out so far.
  size_t samples_in_pieces() const { return in_pieces_; }
  size_t pieces_handed() const { return pieces_handed_; }

 private:
  // How the frames of the stretch being scanned are told apart.
  enum class Stretch {
    Pending,  // shorter than kNoise so far: it goes whole if it stays so, else the detector hears it
    Plain,    // no detector: every frame is speech
    Voiced,   // the detector hears it, from a reset at its start
  };
  // Reads the start of the recording: whether it goes whole, and the detector when it does not.
  Status start();
  // Scans frames until pieces are queued or the recording ends.
  Status scan();
  // The stretch goes on to `frame`, a sound: its frames up to there are looked at.
  Status extend_stretch(size_t frame);
  // Frame `f` of the stretch, speech or not: it opens, grows or ends a part.
  Status take_frame(size_t f, bool speech);
  // The stretch ends after its last sound (the frame before `end_frame`).
  Status end_stretch(size_t end_frame);
  // Pieces of the open part that lie wholly before a sound at `frame` of it: cut now, at the
  // bound, as they would be when it ends.
  void cut_open_part(size_t frame);
  // The open part ends before `end_frame`: its margin is read and its last pieces queued; before
  // noise, the margin keeps only what is not noise.
  Status end_part(size_t end_frame, bool noise_follows);
  // Samples of noise at the start of a part that opens at `frame` after noise from `noise_start`.
  size_t noise_before(size_t frame, size_t noise_start) const;
  // Samples of noise at the end of a part whose speech ends before `end_frame`, its margin
  // reaching to `end`, noise following.
  size_t noise_after(size_t end_frame, size_t end) const;
  // Queues the piece [start, end) of the open part.
  void queue(size_t start, size_t end);
  // Frame `f` is sound, but no louder than `noise`.
  bool noise_like(size_t f, float noise) const;
  // The loudest of the frames [from, to) still held.
  float loudest_of(size_t from, size_t to) const;
  float frame_energy(size_t f) const;
  // The pieces of [start, end) that the bound calls for, the last one included.
  void cut_pieces(size_t start, size_t end);
  bool heard_as_speech(size_t frame);
  float energy_of(size_t frame) const { return energy_[frame - energy_base_]; }
  // Where a piece of speech from `frame` on starts: its margin before it, within the recording.
  size_t margin_before(size_t frame) const;
  // Lets go of the samples and energies no piece still to come can need.
  void release_unneeded();

  audio::SampleWindow& window_;
  size_t max_samples_;
  VoiceFactory voice_factory_;
  std::unique_ptr<audio::VoiceActivityDetector> own_voice_;
  audio::VoiceActivityDetector* voice_;
  bool started_ = false;
  std::optional<Error> failure_;  // the read that failed; nothing more is handed out
  bool whole_ = false;
  size_t frame_ = 0;             // samples per frame: the detector's, else 480
  size_t merge_gap_frames_ = 0;  // silence within one stretch
  size_t noise_frames_ = 0;      // frames of sound without speech that make noise
  size_t look_frames_ = 0;       // frames of noise that tell how loud it is
  std::optional<SilenceLevel> silence_;
  float voice_gain_ = 1.0f;         // what the detector hears of the stretch is raised by
  std::vector<float> voice_frame_;  // a frame as the detector hears it, padded or raised
  std::vector<float> energy_;       // of the frames scanned from energy_base_ on
  size_t energy_base_ = 0;
  size_t scanned_ = 0;  // frames scanned
  // The stretch being scanned: its first frame, its latest sound, and how far its frames have
  // been told apart.
  std::optional<size_t> stretch_start_;
  size_t last_sound_ = 0;
  Stretch kind_ = Stretch::Pending;
  size_t taken_ = 0;  // frames of the stretch given to take_frame
  // The part of the stretch between noise that is open: its first frame, the start of its next
  // piece, and where its latest run of frames without speech began.
  std::optional<size_t> part_start_;
  size_t part_piece_start_ = 0;
  size_t part_silenced_ = 0;  // samples of noise at the start of the part's first piece
  std::optional<size_t> quiet_start_;
  size_t pieces_end_ = 0;  // end of the last piece queued
  size_t in_pieces_ = 0;
  size_t pieces_handed_ = 0;
  std::vector<Piece> ready_;  // queued pieces, oldest first
  size_t handed_ = 0;         // of ready_
};

// The samples of `piece` as the model is to hear them: the window's, or a copy in `scratch` with
// the noise at its edges silenced. Valid while both are.
std::span<const float> heard_samples(const audio::SampleWindow& window, const Piece& piece,
                                     std::vector<float>& scratch);

// Every piece at once (its detector calls included), of a recording in memory, or read through
// `window` (whose error a failed read gives).
std::vector<Piece> plan_pieces(std::span<const float> samples, size_t max_samples,
                               audio::VoiceActivityDetector* voice = nullptr);
Result<std::vector<Piece>> plan_pieces(audio::SampleWindow& window, size_t max_samples,
                                       audio::VoiceActivityDetector* voice = nullptr);

// The samples of `max_audio_ms` at 16 kHz (0 for none).
size_t samples_of_ms(int64_t max_audio_ms);

}  // namespace velto::transcription
