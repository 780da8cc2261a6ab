#pragma once
// What the live transcript and the processing after a meeting share: which speech model a
// meeting's language asks for, the echo filter that drops microphone lines merely repeating the
// other side, and the order transcript lines are kept in. Pure functions; any thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "managers/transcription/model_catalog.h"
#include "notetaker/settings/notetaker_settings.h"
#include "notetaker/store/notes_types.h"
#include "utils/result.h"

namespace velto::notetaker {

inline constexpr const char* kParakeetMeetingModel = "parakeet-tdt-0.6b-v3";
inline constexpr const char* kNeedHinglishModel = "Hinglish calls need a Hinglish model. Download one in Settings > Models.";
inline constexpr const char* kNoModelSelected = "No speech model is selected. Pick one in Settings > Models.";

// English and French calls use the multilingual parakeet model when it is downloaded, Hinglish
// calls the accurate, else the fast Hinglish model; everything else falls back to the dictation
// model `selected_model`. The error is the user-facing text.
Result<std::string> choose_meeting_model(transcription::ModelCatalog& models, const std::string& selected_model,
                                         MeetingLanguage language);

// Lower-cased words: runs of letters and digits of any script, in order.
std::vector<std::u32string> segment_words(std::string_view text);

// How loud a track is every 10 ms from the start of its recording: the root mean square of each
// whole 160 samples at 16 kHz, appended to as the track grows.
class TrackLoudness {
 public:
  static constexpr size_t kFrame = 160;
  void append(std::span<const float> samples);
  const std::vector<float>& frames() const { return rms_; }

 private:
  std::vector<float> rms_;
  double partial_sum_ = 0;  // of the samples after the last whole frame
  size_t partial_count_ = 0;
};

// Both tracks' loudness, which tells a microphone that picked up the speakers from the user
// speaking over the other side.
struct EchoAudio {
  const TrackLoudness& me;
  const TrackLoudness& them;
};

// The "me" lines that are not echoes: a line goes when a "them" line lies within 1000 ms of it
// (either side) and at least 60 % of the shorter line's words occur in the other. With `audio`,
// the line goes only when, besides, the microphone's loudness over it follows the other side's:
// a correlation of at least 0.9 at some shift of at most 1000 ms either way. An echo follows its
// source syllable by syllable; the user's own words, said while the other side speaks and sharing
// a few of its words, do not, and stay. Order kept.
std::vector<notes::TranscriptSegment> drop_echoed_segments(const std::vector<notes::TranscriptSegment>& me,
                                                           const std::vector<notes::TranscriptSegment>& them,
                                                           const EchoAudio* audio = nullptr);

// Stable ascending by (start_ms, end_ms): equal lines keep their order ("me" before "them" when
// the "me" lines come first).
void sort_segments(std::vector<notes::TranscriptSegment>& segments);

}  // namespace velto::notetaker
