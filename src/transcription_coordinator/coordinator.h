#pragma once
// The transcription coordinator: every request to start or stop a dictation passes through one
// thread, which turns raw shortcut, signal and command inputs into at most one Start or Stop at a
// time according to the binding's activation mode, and never starts a second dictation while the
// previous one is still being processed (a press made meanwhile is remembered, not lost).
//
// `CoordinatorCore` is the state machine alone (no thread, no clock of its own), so its rules can
// be driven with made-up instants; `TranscriptionCoordinator` owns the channel and the thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "utils/channel.h"
#include "settings/enums.h"
#include "utils/clock.h"
#include "utils/task_threads.h"

namespace velto::coordinator {

inline constexpr const char* kLogTarget = "nodra_app_lib::transcription_coordinator";

using Instant = Clock::TimePoint;
using Duration = std::chrono::nanoseconds;
using settings::ShortcutActivation;

// Two real presses closer than this are one press.
inline constexpr Duration kDebounce = std::chrono::milliseconds(30);

struct InputMessage {
  std::string binding_id;
  std::string hotkey_string;
  bool is_pressed = false;
  ShortcutActivation activation = ShortcutActivation::Toggle;
  Duration hold_threshold{};
  bool synthetic = false;
};
struct CancelMessage {
  bool was_recording = false;
};
struct ProcessingFinishedMessage {};

using CoordinatorMessage = std::variant<InputMessage, CancelMessage, ProcessingFinishedMessage>;

// What the coordinator runs. Both calls happen on the coordinator thread and block it.
class ActionRunner {
 public:
  virtual ~ActionRunner() = default;
  // False when the action table has no entry for the binding.
  virtual bool has_action(const std::string& binding_id) = 0;
  virtual void start(const std::string& binding_id, const std::string& hotkey_string) = 0;
  virtual void stop(const std::string& binding_id, const std::string& hotkey_string) = 0;
  // The audio manager's shared "a recording has begun" flag, read right after every Start.
  virtual bool recording_active() = 0;
};

struct RecordingStage {
  std::string binding_id;
  Instant started_at;
  bool locked = false;
};
struct IdleStage {};
struct BusyStage {};
using CoordinatorStage = std::variant<IdleStage, RecordingStage, BusyStage>;

struct PendingRelease {
  std::string binding_id;
  std::string hotkey_string;
  Instant deadline;
  Instant released_at;
  Duration hold_threshold{};
};

struct RememberedPress {
  std::string binding_id;
  std::string hotkey_string;
  Instant pressed_at;
  bool start_locked = false;
};

class CoordinatorCore {
 public:
  explicit CoordinatorCore(ActionRunner& actions) : actions_(actions) {}

  // Handles one message taken from the channel at `now`.
  void handle(const CoordinatorMessage& message, Instant now);
  // The instant by which the pending release must be resolved, if one is pending.
  std::optional<Instant> pending_deadline() const;
  // Resolves the pending release (the wait for the next message ran out).
  void resolve_pending_release();
  // After a failure inside a message's handling: forget everything and return to idle.
  void reset_to_idle();

  const CoordinatorStage& stage() const { return stage_; }
  const std::optional<RememberedPress>& remembered() const { return remembered_; }
  const std::optional<PendingRelease>& pending() const { return pending_; }

 private:
  void handle_input(const InputMessage& in, Instant now);
  void handle_finished();
  void handle_cancel();
  bool hold_style(const InputMessage& in) const;
  std::optional<std::string> active_binding() const;
  void on_release(Instant release_time, Duration threshold, const std::string& hotkey);
  void run_start(const std::string& binding, const std::string& hotkey);
  void run_stop(const std::string& binding, const std::string& hotkey);

  ActionRunner& actions_;
  CoordinatorStage stage_ = IdleStage{};
  std::optional<PendingRelease> pending_;
  std::optional<RememberedPress> remembered_;
  std::optional<Instant> last_real_press_at_;
};

// The managed coordinator: posting never blocks; any thread may post.
class TranscriptionCoordinator {
 public:
  using Sender = Channel<CoordinatorMessage>::Sender;
  using Receiver = Channel<CoordinatorMessage>::Receiver;

  explicit TranscriptionCoordinator(Sender sender) : sender_(std::move(sender)) {}
  TranscriptionCoordinator(TranscriptionCoordinator&&) noexcept = default;
  TranscriptionCoordinator& operator=(TranscriptionCoordinator&&) = delete;
  // Drops the sender, so the coordinator thread (when this one started it) handles what is
  // queued and ends; then joins it.
  ~TranscriptionCoordinator();

  // Creates the channel and runs run_coordinator on the coordinator's own (unnamed) thread.
  static std::shared_ptr<TranscriptionCoordinator> start(std::shared_ptr<ActionRunner> actions, Clock& clock);

  void post_input(const std::string& binding_id, const std::string& hotkey_string, bool is_pressed,
                  ShortcutActivation activation, Duration hold_threshold, bool synthetic) const;
  void send_cancel(bool was_recording) const;
  void send_processing_finished() const;

 private:
  void send(CoordinatorMessage m) const;
  Sender sender_;
  std::unique_ptr<TaskThreads> thread_;  // none unless start() made this coordinator
};

// The thread body: runs until every sender is gone. Hold-release deadlines are kept on `clock`.
void run_coordinator(TranscriptionCoordinator::Receiver receiver, ActionRunner& actions, Clock& clock = real_clock());

// TranscriptionCoordinator::start with the real clock. The runner is shared into the thread and
// released when the coordinator is dropped.
std::shared_ptr<TranscriptionCoordinator> start_coordinator(std::shared_ptr<ActionRunner> actions);

}  // namespace velto::coordinator
