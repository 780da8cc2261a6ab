#pragma once
// The dictation guard: at the moment a finished dictation is to be delivered, it decides whether
// the text may be pasted where the keyboard focus now is, or must be kept safe on the dictation
// card (and, for a dictation the system finished early, on the clipboard). Also the two waits
// around a dictation: the wait for the microphone's first samples (which notes the application
// in front when the dictation began), and the wait that lets a meeting recording start only once
// a running dictation has ended.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actions/dictation_app.h"
#include "clipboard/delivery_context.h"
#include "focus/focus.h"
#include "utils/clock.h"

namespace velto::dictation_guard {

// What the guard reaches besides the dictation app: delivery (clipboard, keyboard, paste
// settings) and the focus sources.
struct GuardServices {
  clipboard::DeliveryContext delivery;
  std::shared_ptr<focus::FocusServices> focus;
};

// Delivers one dictation: nothing for a stale job; otherwise pastes, copies (with the card), or
// shows the card, by the job's interruption, the focus verdict and the frontmost application.
// Always leaves the recording overlay hidden and the tray idle. Runs on the thread that does
// window and paste work (the main thread).
void paste_or_copy_guarded(actions::DictationApp& app, GuardServices& services, actions::PasteJob job);

// The frontmost application recorded at the latest dictation start; none before the first one
// or when none could be read. Process-wide, behind its own mutex.
std::optional<std::string> recorded_frontmost_bundle();
void record_frontmost_bundle(std::optional<std::string> id);

// The readiness wait of one dictation: what it reaches, copied from the app when it starts.
struct ReadinessContext {
  std::shared_ptr<actions::DictationAudio> audio;
  std::shared_ptr<actions::DictationUi> ui;
  std::function<settings::AppSettings()> settings;
  std::shared_ptr<focus::FocusServices> focus;
  std::optional<actions::ReadinessSignal> first_samples;
  uint64_t epoch = 0;  // the dictation's recording epoch; the dictation is current while it holds
};

// Notes the frontmost application, then blocks until the recorder's first samples arrive (or it
// stops without any). For a dictation still current, tells the overlay ("recording-ready" when
// the overlay is in use), then plays the start chime and quiets other sound, each only while the
// dictation is still current.
void wait_for_microphone_ready(ReadinessContext ctx);

// Runs one readiness wait per dictation on a thread of its own, and owns those threads: finished
// ones are joined at the next start, the rest when the waiter is destroyed (each ends once its
// recorder delivers samples or stops).
class ReadinessWaiter final : public actions::ReadinessWaits {
 public:
  explicit ReadinessWaiter(std::shared_ptr<focus::FocusServices> focus) : focus_(std::move(focus)) {}
  ~ReadinessWaiter() override;
  ReadinessWaiter(const ReadinessWaiter&) = delete;
  ReadinessWaiter& operator=(const ReadinessWaiter&) = delete;

  void start(actions::DictationApp& app, std::optional<actions::ReadinessSignal> first_samples,
             uint64_t epoch) override;

 private:
  struct Wait {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::shared_ptr<focus::FocusServices> focus_;
  std::mutex mu_;
  std::vector<Wait> waits_;  // guarded by mu_
};

// What the meeting wait asks of the application.
struct MeetingWait {
  // The recording flag of the audio recording manager; nothing when the manager is absent.
  std::function<std::optional<bool>()> dictation_recording;
  // Starts the meeting recording with the request's arguments; an error text when it fails.
  std::function<Status()> start_meeting;
  std::shared_ptr<Clock> clock;
};

// The longest wait for a dictation to end before a meeting starts anyway.
inline constexpr std::chrono::seconds kMeetingWaitLimit{10};

// Polls every 50 ms until no dictation records (or 10 seconds have passed, with a warning),
// then starts the meeting; a failed start is logged.
void wait_for_dictation_then_start_notetaker(const MeetingWait& wait);

}  // namespace velto::dictation_guard
