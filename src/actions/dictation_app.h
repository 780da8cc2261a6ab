#pragma once
// What a dictation reaches while it runs: the managers and the platform services behind narrow
// interfaces (audio capture, windows and tray, delivery, shortcut hooks, language models), the
// shared asynchronous runtime and the coordinator. One DictationApp is built at start-up and
// shared by the coordinator thread, the pipeline tasks and the cancel paths.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>

#include "actions/post_processing.h"
#include "audio_toolkit/audio/recorder/capture_state.h"
#include "managers/history/history_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/shell/event_emitter.h"
#include "settings/app_settings.h"
#include "transcription_coordinator/coordinator.h"
#include "utils/channel.h"
#include "utils/clock.h"
#include "utils/result.h"
#include "utils/task_threads.h"

namespace velto::actions {

class RecordingFile;

// Answered once by the recorder's first samples after a start; disconnected when the recorder
// stops without any.
using ReadinessSignal = Channel<audio::Unit>::Receiver;

// The audio recording manager as dictation uses it. Counters are shared with cancellation, the
// readiness wait and the pipeline; every method may be called from any thread.
class DictationAudio {
 public:
  virtual ~DictationAudio() = default;
  // Advanced by every cancellation; the pipeline leaves at the first mismatch.
  std::atomic<uint64_t> operation_generation{0};
  // Advanced by a recording start, the stop, the pipeline and cancellation.
  std::atomic<uint64_t> recording_epoch{0};

  // True while the recording state is not idle.
  virtual bool recording_active() = 0;
  virtual Status ensure_vad() = 0;
  // Under the recording-state lock: refuses with "Already recording", opens the microphone (its
  // error text), "Recorder not available", "Failed to start recorder: {}"; on success advances
  // recording_epoch, records the start mode, marks the binding as recording and starts the
  // microphone watchdog.
  virtual Status begin_recording(const std::string& binding_id, uint8_t start_mode) = 0;
  // The readiness signal of the recording just begun (taken once; nothing without a recorder).
  virtual std::optional<ReadinessSignal> take_readiness_signal() = 0;
  // The start chime, when audio feedback is on (may wait while it plays).
  virtual void play_start_chime() = 0;
  // Quiets other sound while recording, when the settings ask for it.
  virtual void apply_mute_while_recording() = 0;
  // Recording for exactly this binding becomes Stopping; false when it is not recording it.
  virtual bool mark_stopping(const std::string& binding_id) = 0;
  // The captured samples; none when there is no recorder; an error when the stop failed.
  virtual std::optional<Result<std::vector<float>>> stop_recorder() = 0;
  // What the microphone delivered during the recording the last stop_recorder() ended (before
  // the voice gate); none when that is not known.
  virtual std::optional<audio::CaptureSummary> last_capture() { return std::nullopt; }
  // Samples kept from before a microphone reopen in this dictation (the store is emptied).
  virtual std::vector<float> take_kept_samples() = 0;
  // is_recording false, then the recording state idle.
  virtual void finish_stop() = 0;
  virtual bool on_demand() = 0;
  virtual void schedule_idle_microphone_close(std::chrono::milliseconds delay) = 0;
  // Restores a muted output and plays the stop chime (may wait; runs on its own thread).
  virtual void unmute_then_play_stop_chime() = 0;
  // Stops a running recording and throws its audio away; the stream is closed as the settings
  // say. Returns whether a recording was active.
  virtual bool cancel_recording(const settings::AppSettings& settings) = 0;
  // The binding whose recording runs (not yet stopping); none otherwise.
  virtual std::optional<std::string> recording_binding() { return std::nullopt; }
  // Puts back what mute while recording silenced, if it is in force (an orderly stop of the
  // process, which plays no stop chime).
  virtual void undo_mute() {}
  // The file the next recording is written to as it is captured: handed over by the start before
  // the recorder starts, taken back by whoever ends the recording (the pipeline, the orderly stop
  // of the process). A recording without one is written whole when it ends. False when this audio
  // feeds no file (the caller then drops it).
  virtual bool record_into(std::shared_ptr<RecordingFile> /*file*/) { return false; }
  virtual std::shared_ptr<RecordingFile> take_recording_file() { return nullptr; }
};

enum class TrayState : uint8_t { Idle = 0, Recording = 1, Transcribing = 2 };

// What became of a dictation shown on the dictation card: not pasted (the focus was on something
// that takes no text), pasted as well (its target may not have taken it), or left on the
// clipboard instead.
enum class CardNote : uint8_t { NotPasted, Pasted, Copied };
// "not_pasted", "pasted", "copied": the card page's words for them.
inline const char* card_note_name(CardNote note) {
  switch (note) {
    case CardNote::Pasted: return "pasted";
    case CardNote::Copied: return "copied";
    case CardNote::NotPasted: break;
  }
  return "not_pasted";
}

// What the user must hear of a dictation whose words did not land, or landed but were not all
// kept. Said where the user looks (the recording overlay), never by taking the focus from the
// application they type in.
enum class DictationNotice : uint8_t {
  NoSound,            // the microphone sent nothing, or only digital silence
  NoSpeech,           // sound came, but no speech was heard in it
  RecordingNotSaved,  // the text is kept in the history, but its recording could not be written
  NotKept,            // the history could not keep the dictation at all
};
// "no_sound", "no_speech", "recording_not_saved", "not_kept": the overlay page's words for them.
inline const char* notice_name(DictationNotice notice) {
  switch (notice) {
    case DictationNotice::NoSpeech: return "no_speech";
    case DictationNotice::RecordingNotSaved: return "recording_not_saved";
    case DictationNotice::NotKept: return "not_kept";
    case DictationNotice::NoSound: break;
  }
  return "no_sound";
}

// Windows, overlay and tray.
class DictationUi {
 public:
  virtual ~DictationUi() = default;
  virtual void show_recording_overlay(const std::string& mode) = 0;
  virtual void hide_recording_overlay() = 0;
  // Shows the text on the dictation card (a dictation that was not pasted, or whose target may
  // not take text), saying which of the two. Never fails to the caller.
  virtual void show_dictation_card(const std::string& text, CardNote note) = 0;
  // False while there is no card window to show a text on (then the guard leaves the text on
  // the clipboard as well, so it stays within the user's reach).
  virtual bool has_dictation_card() const { return true; }
  virtual void hide_dictation_card() = 0;
  virtual void set_tray_state(TrayState state) = 0;
  // Tells the recording overlay that samples arrive ("recording-ready"). Any thread.
  virtual void recording_ready() {}
  // Shows the notice for a few seconds; `reason` is the failure's own text (the file system's,
  // the database's), empty for the first two. Any thread; never fails to the caller.
  virtual void show_notice(DictationNotice /*notice*/, const std::string& /*reason*/) {}
  // The system's current default output device, for the chime pin.
  virtual std::optional<std::string> default_output_device_name() { return std::nullopt; }
};

// The text handed to the main thread for delivery.
struct PasteJob {
  std::string text;
  std::chrono::steady_clock::time_point scheduled_at;
  uint64_t generation = 0;
  bool interrupted = false;
};

class Delivery {
 public:
  virtual ~Delivery() = default;
  // Queues the job on the main thread (its body checks the generation, the focus, and pastes or
  // copies); an error when the main thread cannot take it.
  virtual Status run_on_main_thread(PasteJob job) = 0;
  // Pastes a text into the focused application as a dictation's text is pasted, outside any
  // dictation; `done` gets the outcome on the delivery thread.
  virtual void paste_text(std::string text, std::function<void(Status)> done) {
    done(make_error("nothing to paste into"));
  }
  // The orderly end of the run: what Velto holds on the clipboard for the user outlives it (see
  // clipboard/clipboard_keeper.h). Returns once that is settled.
  virtual void keep_clipboard_at_exit() {}
};

struct DictationApp;

// The wait for a dictation's first samples, started by every dictation start (the dictation
// guard implements it).
class ReadinessWaits {
 public:
  virtual ~ReadinessWaits() = default;
  // `epoch` is the recording epoch of the dictation just started. Returns at once.
  virtual void start(DictationApp& app, std::optional<ReadinessSignal> first_samples, uint64_t epoch) = 0;
};

// Shortcut and Secure Input follow-ups of a dictation becoming active or inactive.
class DictationHooks {
 public:
  virtual ~DictationHooks() = default;
  virtual void dictation_active_changed(bool /*active*/) {}
};

// Whether a meeting is being recorded: mute while recording leaves the speakers alone then, so
// the user still hears the call. The notetaker is built after the dictation's audio, and tells
// this once it runs; until then no meeting is recorded. Any thread.
class MeetingProbe {
 public:
  void set(std::function<bool()> recording) {
    std::lock_guard lock(mu_);
    recording_ = std::move(recording);
  }
  bool recording() const {
    std::function<bool()> ask;
    {
      std::lock_guard lock(mu_);
      ask = recording_;
    }
    return ask && ask();
  }

 private:
  mutable std::mutex mu_;
  std::function<bool()> recording_;  // guarded by mu_
};

// Always held by std::shared_ptr (pipeline tasks keep it alive while they run).
struct DictationApp : std::enable_shared_from_this<DictationApp> {
  std::function<settings::AppSettings()> settings;
  std::shared_ptr<shell::EventEmitter> events;
  std::shared_ptr<transcription::TranscriptionManager> transcription;
  std::shared_ptr<DictationAudio> audio;
  std::shared_ptr<history::HistoryManager> history;
  std::shared_ptr<DictationUi> ui;
  std::shared_ptr<Delivery> delivery;
  std::shared_ptr<DictationHooks> hooks;
  std::shared_ptr<ReadinessWaits> readiness;  // null: nothing waits for the first samples
  std::shared_ptr<LlmClient> llm;
  std::shared_ptr<MeetingProbe> meeting = std::make_shared<MeetingProbe>();
  // The recorder's level callback (the overlay's level display); none: the audio manager's own.
  std::function<void(float level)> mic_level;
  // Set once the coordinator thread runs.
  std::shared_ptr<coordinator::TranscriptionCoordinator> coordinator;
  // The shared runtime: pipeline tasks, and a pool for blocking work (WAV save, model calls).
  std::shared_ptr<asio::thread_pool> runtime;
  std::shared_ptr<asio::thread_pool> blocking;
  // The recording's wall time (its file name) and the stop stage's waits; must outlive the app.
  Clock* clock = &real_clock();
  // Waits of the stop stage and the output stage (tests shorten nothing; the values are the
  // product's, exposed so a benchmark can report them).
  std::chrono::milliseconds extra_buffer_step{25};
  std::chrono::milliseconds output_poll{25};
  // Called after every pipeline's end, once the coordinator has been told (benchmarks, tests).
  std::function<void()> pipeline_finished;
  // Longest wait of a cancellation for the recorder to let go; afterwards it goes on to idle.
  std::chrono::milliseconds cancel_recorder_wait{2000};
  // The recordings pipelines are writing, so an orderly stop of the process can wait for them
  // and leave none half written. Longest wait: `exit_write_wait`.
  struct RecordingWrites {
    std::mutex mu;
    std::condition_variable done;
    int in_flight = 0;  // guarded by mu
  };
  std::shared_ptr<RecordingWrites> recording_writes = std::make_shared<RecordingWrites>();
  std::chrono::milliseconds exit_write_wait{10000};
  // Short jobs of a dictation (VAD pre-load, stop chime, a cancellation's recorder stop), joined
  // when the app goes. Declared last, so they end before anything they might use.
  TaskThreads tasks{"dictation task"};
};

// ---- process-wide dictation flags ----
std::atomic<bool>& dictation_recording();
std::atomic<bool>& pipeline_busy();
std::atomic<bool>& finish_early_requested();
// The chime output device of the current recording.
std::optional<std::string> pinned_chime_output();
void set_pinned_chime_output(std::optional<std::string> name);

}  // namespace velto::actions
