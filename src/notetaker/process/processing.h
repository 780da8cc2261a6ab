#pragma once
// Processing after a meeting: the live transcript's result when it ran to its end, otherwise a
// full pass over "me.wav" and "them.wav" with the meeting's model on the shared speech manager;
// then the transcript is stored, the meeting's status set, its audio removed when nobody keeps
// it, and a summary asked for. The front end follows through the panel and status events.
//
// Full passes share one loaded model with dictation, so they run one at a time: a second one
// waits until the first has put the previous model back, and so never takes the meeting model
// for the model to restore.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "audio_toolkit/audio/utils/sample_source.h"
#include "notetaker/core/notetaker_ports.h"
#include "notetaker/process/meeting_model.h"
#include "notetaker/process/meeting_speech.h"
#include "notetaker/speech_regions/speech_regions.h"
#include "notetaker/store/notes_types.h"
#include "utils/result.h"

namespace velto::notetaker {

inline constexpr const char* kProcessTarget = "nodra_app_lib::notetaker::process";

// The live transcript's state as the live thread leaves it: `result` is set before the thread
// ends (its segments, or why they cannot be used); a thread that died leaves it empty.
struct LiveTranscriptResult : LiveTranscriptState {
  std::mutex mu;
  std::vector<notes::TranscriptSegment> segments;                       // guarded by mu; published so far
  std::optional<Result<std::vector<notes::TranscriptSegment>>> result;  // guarded by mu
};

// 16 kHz mono samples of a meeting WAV (any channel count and integer or float format; channels
// are averaged), all at once: MeetingTrackSource's samples. Errors: libsndfile's text, a sample
// rate of 0, or a file that holds less than its header gives.
Result<std::vector<float>> read_meeting_wav(const std::filesystem::path& path);

// What the full pass learns of a track in one read, without holding it: its length, the
// loudness of its 30 ms frames (frame_energies, which its speech regions come from) and of its
// 10 ms frames (which tell an echo from the user's own words).
struct TrackScan {
  size_t samples = 0;
  std::vector<float> energies;
  TrackLoudness loudness;
};
Result<TrackScan> scan_meeting_track(const std::filesystem::path& path);

// One track's lines, and how many of its speech regions the model failed on.
struct TrackTranscript {
  std::vector<notes::TranscriptSegment> segments;
  size_t failed_regions = 0;
  bool stopped = false;         // a stop request ended it early
  std::optional<Error> unread;  // the track could not be read as far as a region: it ended there
};

// Region progress shared by both tracks of one pass.
struct PassProgress {
  size_t done = 0;
  size_t total = 0;
  std::function<void(size_t done, size_t total)> report;
};

// Transcribes each speech region of `samples` (16 kHz) in order; a failing region is logged and
// left out; every region advances `progress`. Never fails as a whole.
TrackTranscript transcribe_speaker_track(MeetingSpeech& speech, std::span<const float> samples, const std::string& speaker,
                                         PassProgress& progress, std::stop_token stop = {});
// The same for a track read through `window` as far as each of its `regions` (ordered by start)
// needs, each region's samples let go once it is transcribed; a read that fails ends the track
// (`unread`).
TrackTranscript transcribe_speaker_track(MeetingSpeech& speech, audio::SampleWindow& window,
                                         const std::vector<SpeechRegion>& regions, const std::string& speaker,
                                         PassProgress& progress, std::stop_token stop = {});

// Whether a summary can be asked for, and the summary itself (stored with the meeting).
class MeetingSummaries {
 public:
  virtual ~MeetingSummaries() = default;
  virtual bool available() = 0;
  virtual Result<std::string> summarize(Notetaker& notetaker, const std::string& meeting_id) = 0;
};

class MeetingProcessor {
 public:
  // `summaries` may be null: no summary is made.
  MeetingProcessor(std::shared_ptr<MeetingSpeech> speech, std::shared_ptr<MeetingSummaries> summaries)
      : speech_(std::move(speech)), summaries_(std::move(summaries)) {}

  // The thread body of "velto-notetaker-process". A stop request (the application closing)
  // ends a full pass between regions; the meeting then stays "processing" with its audio and
  // is taken up again at the next launch.
  void process(Notetaker& notetaker, ProcessingContext context, std::stop_token stop);
  // Full passes waiting for their turn.
  size_t waiting_full_passes() const {
    std::lock_guard lock(pass_mu_);
    return waiting_;
  }

 private:
  struct PassResult {
    Result<std::vector<notes::TranscriptSegment>> segments = std::vector<notes::TranscriptSegment>{};
    size_t failed_regions = 0;
    bool stopped = false;
  };
  PassResult full_pass(Notetaker& notetaker, const ProcessingContext& context, MeetingLanguage language,
                       std::stop_token stop);
  // Takes the one full-pass turn; false when a stop came first.
  bool enter_full_pass(std::stop_token stop);
  void leave_full_pass();

  std::shared_ptr<MeetingSpeech> speech_;
  std::shared_ptr<MeetingSummaries> summaries_;
  mutable std::mutex pass_mu_;
  std::condition_variable_any pass_cv_;
  bool pass_running_ = false;  // guarded by pass_mu_
  size_t waiting_ = 0;         // guarded by pass_mu_
};

}  // namespace velto::notetaker
