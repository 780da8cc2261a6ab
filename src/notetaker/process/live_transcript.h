#pragma once
// The live transcript of a recording: every 30 s the finished speech regions of both tracks are
// cut off, transcribed on a speech engine of the recording's own (so dictation keeps its model),
// freed of microphone echoes, stored with the meeting and announced as
// "notetaker-live-segment". When processing asks for the result, what is left is transcribed
// and the whole sorted transcript returned, so the recording need not be transcribed again.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "notetaker/core/notetaker_ports.h"
#include "notetaker/process/meeting_model.h"
#include "notetaker/process/meeting_speech.h"
#include "notetaker/process/to_16k.h"
#include "notetaker/store/notes_types.h"
#include "utils/result.h"

namespace velto::notetaker {

inline constexpr const char* kLiveTarget = "nodra_app_lib::notetaker::live";
inline constexpr const char* kLiveSegmentEvent = "notetaker-live-segment";

// A speech engine of its own for one recording: a manager with its own supervisor and worker,
// nothing loaded. Dropped with its engine when the recording's live transcript ends.
using PrivateSpeechFactory = std::function<std::shared_ptr<MeetingSpeech>()>;

// One speaker's audio on its way to the model.
struct LiveTrack {
  std::vector<float> pcm;             // 16 kHz samples not yet cut off
  std::optional<To16k> resampler;     // for the feed's current rate
  uint64_t consumed = 0;              // 16 kHz samples already cut off the front of pcm
  std::string speaker;                // "me" or "them"
  std::shared_ptr<SampleFeed> feed;
  size_t failed_regions = 0;          // regions the model failed on
  TrackLoudness loudness;             // of every 16 kHz sample so far, cut off or not
  uint64_t non_finite = 0;            // NaN and infinite samples of the feed, taken as silence
};

// Moves what the feed holds into pcm at 16 kHz (and its loudness), its NaN and infinite samples
// as silence; `flush` also empties the resampler.
void resample_track(LiveTrack& track, bool flush);

// Transcribes the regions of pcm that at least 630 ms of audio follow (every region when
// `final`), cuts the audio they cover (or, without regions, all but the last 830 ms), and
// returns their lines with times from the start of the recording.
std::vector<notes::TranscriptSegment> transcribe_finished_regions(LiveTrack& track, bool final, MeetingSpeech& speech,
                                                                  Notetaker* notetaker = nullptr);

// The thread body: `chooser` picks the model for the language (the shared manager's catalogue
// and settings), `make_speech` builds the private engine. The transcript, or why it cannot be
// used: no model, a failed load, or a region the model failed on (the note would miss words).
Result<std::vector<notes::TranscriptSegment>> run_live_transcript(Notetaker& notetaker, MeetingSpeech& chooser,
                                                                  const PrivateSpeechFactory& make_speech,
                                                                  LiveTranscriptArgs args, std::stop_token stop);

}  // namespace velto::notetaker
