/*
 * Turns shortcut presses and releases, cancels and pipeline-finished notices into start and stop
 * calls, handled one at a time on a single thread. The posting methods only queue a message; the
 * loop takes it off, stamps it with the clock and passes it to the core, which moves between idle,
 * recording and busy. A release that may end a hold is parked until the queue is drained, so a
 * press queued right behind it can cancel it. One press made while busy is remembered and starts
 * once the pipeline finishes. The core takes no lock, so its state must stay on the loop's thread.
 */
#include "transcription_coordinator/coordinator.h"

#include <exception>
#include <thread>

#include "engine_supervisor/worker_process.h"
#include "logging/log.h"

namespace velto::coordinator {
namespace {

using engine_supervisor::format_duration;

// Zero means no release can count as a tap: push-to-talk stops on release however short the hold.
// With hold-or-toggle and a 300 ms threshold, a 120 ms press locks the recording on and a 450 ms
// press ends it.
Duration effective_threshold(const InputMessage& in) {
  return in.activation == ShortcutActivation::HoldOrToggle ? in.hold_threshold : Duration::zero();
}

Duration non_negative(Duration d) { return d < Duration::zero() ? Duration::zero() : d; }

}  // namespace

// True when a release of the key still matters. Once a recording is locked, or a remembered press
// is set to start locked, this turns false, so releases are ignored and the next press is what
// ends or forgets it.
bool CoordinatorCore::hold_style(const InputMessage& in) const {
  if (in.activation != ShortcutActivation::PushToTalk && in.activation != ShortcutActivation::HoldOrToggle)
    return false;
  if (auto* rec = std::get_if<RecordingStage>(&stage_); rec && rec->locked) return false;
  if (remembered_ && remembered_->start_locked) return false;
  return true;
}

std::optional<std::string> CoordinatorCore::active_binding() const {
  if (auto* rec = std::get_if<RecordingStage>(&stage_)) return rec->binding_id;
  // While busy, the remembered press counts as active, so its release is parked too and can later
  // decide between forgetting it and locking it.
  if (std::holds_alternative<BusyStage>(stage_) && remembered_) return remembered_->binding_id;
  return std::nullopt;
}

std::optional<Instant> CoordinatorCore::pending_deadline() const {
  if (!pending_) return std::nullopt;
  return pending_->deadline;
}

void CoordinatorCore::handle(const CoordinatorMessage& message, Instant now) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, InputMessage>) {
          handle_input(m, now);
        } else if constexpr (std::is_same_v<T, CancelMessage>) {
          handle_cancel();
        } else {
          handle_finished();
        }
      },
      message);
}

void CoordinatorCore::handle_input(const InputMessage& in, Instant now) {
  const bool hold = hold_style(in);
  // A release immediately followed by a press of the same key: the key never really went up.
  if (hold && in.is_pressed && pending_ && pending_->binding_id == in.binding_id) {
    // Returning here also skips the debounce below, so a repeated press does not move the time of
    // the last accepted one.
    pending_.reset();
    return;
  }
  if (hold && !in.is_pressed && !pending_) {
    auto active = active_binding();
    if (active && *active == in.binding_id) {
      pending_ = PendingRelease{in.binding_id, in.hotkey_string, now, now, effective_threshold(in)};
      return;
    }
  }
  if (in.is_pressed && !in.synthetic) {
    // The window runs from the last accepted press of whichever binding, since a rejected press
    // leaves the time unchanged. A time earlier than that press is rejected as well. Synthetic
    // presses bypass the check.
    if (last_real_press_at_ && (now < *last_real_press_at_ || now - *last_real_press_at_ < kDebounce)) {
      log::debug(kLogTarget, "Debounced press for '{}'", in.binding_id);
      return;
    }
    last_real_press_at_ = now;
  }

  if (std::holds_alternative<BusyStage>(stage_)) {
    // The first remembered binding wins; input for others is dropped until it is forgotten or
    // started.
    if (remembered_ && remembered_->binding_id != in.binding_id) {
      log::debug(kLogTarget, "Ignoring input for '{}': '{}' is already pending", in.binding_id,
                 remembered_->binding_id);
      return;
    }
    if (remembered_) {
      // A second press undoes a remembered toggle or locked start, just as it would have stopped
      // the recording had it already begun.
      if (in.is_pressed && (remembered_->start_locked || in.activation == ShortcutActivation::Toggle)) {
        log::debug(kLogTarget, "Forgetting remembered press for '{}'", in.binding_id);
        remembered_.reset();
      } else {
        log::debug(kLogTarget, "Ignoring input for '{}': pipeline busy", in.binding_id);
      }
      return;
    }
    if (in.is_pressed) {
      remembered_ = RememberedPress{in.binding_id, in.hotkey_string, now, in.activation == ShortcutActivation::Toggle};
      log::debug(kLogTarget, "Remembering press for '{}': pipeline busy", in.binding_id);
    } else {
      log::debug(kLogTarget, "Ignoring input for '{}': pipeline busy", in.binding_id);
    }
    return;
  }

  if (std::holds_alternative<IdleStage>(stage_)) {
    if (!in.is_pressed) return;
    // The stage is set before the action runs because run_start rolls it back if recording does
    // not begin. Toggle recordings start locked, so a release never ends them.
    stage_ = RecordingStage{in.binding_id, now, in.activation == ShortcutActivation::Toggle};
    run_start(in.binding_id, in.hotkey_string);
    return;
  }

  auto& rec = std::get<RecordingStage>(stage_);
  if (in.is_pressed) {
    if (rec.binding_id != in.binding_id) {
      log::debug(kLogTarget, "Ignoring press for '{}': another binding is recording", in.binding_id);
      return;
    }
    if (rec.locked || in.activation == ShortcutActivation::Toggle) {
      // This assignment destroys the recording that rec refers to, so the call after it uses the
      // message's own binding. Busy then lasts until a finished message or a reset.
      stage_ = BusyStage{};
      run_stop(in.binding_id, in.hotkey_string);
    } else {
      log::debug(kLogTarget, "Ignoring press for '{}': key is held", in.binding_id);
    }
    return;
  }
  if (hold && rec.binding_id == in.binding_id) on_release(now, effective_threshold(in), in.hotkey_string);
}

void CoordinatorCore::on_release(Instant release_time, Duration threshold, const std::string& hotkey) {
  auto* rec = std::get_if<RecordingStage>(&stage_);
  if (!rec) return;
  Duration held = non_negative(release_time - rec->started_at);
  if (held >= threshold) {
    // Copied first, because replacing the stage frees the string that rec points to.
    std::string binding = rec->binding_id;
    stage_ = BusyStage{};
    run_stop(binding, hotkey);
    return;
  }
  log::debug(kLogTarget, "Tap ({}) for '{}': recording locked on until the next press", format_duration(held),
             rec->binding_id);
  rec->locked = true;
}

void CoordinatorCore::resolve_pending_release() {
  if (!pending_) return;
  PendingRelease p = std::move(*pending_);
  // Cleared before acting, so the loop stops polling the deadline and a throwing stop cannot leave
  // the release to be applied again.
  pending_.reset();
  if (auto* rec = std::get_if<RecordingStage>(&stage_)) {
    // The hold is measured to the time the release was parked, not to now. This branch also serves
    // a release parked while busy if the finished message was handled first and turned the
    // remembered press into a recording.
    if (rec->binding_id == p.binding_id) on_release(p.released_at, p.hold_threshold, p.hotkey_string);
    return;
  }
  if (std::holds_alternative<BusyStage>(stage_) && remembered_ && remembered_->binding_id == p.binding_id) {
    Duration held = non_negative(p.released_at - remembered_->pressed_at);
    if (held >= p.hold_threshold) {
      log::debug(kLogTarget, "Forgetting remembered press for '{}': released after a {} hold while busy", p.binding_id,
                 format_duration(held));
      remembered_.reset();
    } else {
      log::debug(kLogTarget, "Tap ({}) for '{}' while busy: will start locked on when the pipeline drains",
                 format_duration(held), p.binding_id);
      remembered_->start_locked = true;
    }
  }
}

void CoordinatorCore::handle_finished() {
  stage_ = IdleStage{};
  if (!remembered_) return;
  RememberedPress r = std::move(*remembered_);
  remembered_.reset();
  log::debug(kLogTarget, "Pipeline drained; starting remembered press for '{}'", r.binding_id);
  // Keeps the original press time, so waiting counts towards the hold: pressed at 1.0 s, drained
  // at 1.8 s and released at 2.0 s gives a hold of 1.0 s, not 0.2 s.
  stage_ = RecordingStage{r.binding_id, r.pressed_at, r.start_locked};
  run_start(r.binding_id, r.hotkey_string);
}

// Drops parked and remembered input and leaves a recording, but keeps the busy stage: only a
// finished message says the pipeline has drained. No action is called from here.
void CoordinatorCore::handle_cancel() {
  pending_.reset();
  remembered_.reset();
  if (std::holds_alternative<RecordingStage>(stage_)) stage_ = IdleStage{};
}

void CoordinatorCore::reset_to_idle() {
  pending_.reset();
  remembered_.reset();
  stage_ = IdleStage{};
}

void CoordinatorCore::run_start(const std::string& binding, const std::string& hotkey) {
  auto back_to_idle = [&] {
    // The binding check keeps a failed start from clearing a recording that belongs to another
    // binding.
    if (auto* rec = std::get_if<RecordingStage>(&stage_); rec && rec->binding_id == binding) stage_ = IdleStage{};
  };
  if (!actions_.has_action(binding)) {
    log::warn(kLogTarget, "No action in ACTION_MAP for '{}'", binding);
    back_to_idle();
    return;
  }
  actions_.start(binding, hotkey);
  // start returns nothing to test, so success is judged by asking whether recording is now active.
  if (!actions_.recording_active()) {
    log::debug(kLogTarget, "Start for '{}' did not begin recording; staying idle", binding);
    back_to_idle();
  }
}

void CoordinatorCore::run_stop(const std::string& binding, const std::string& hotkey) {
  if (!actions_.has_action(binding)) {
    log::warn(kLogTarget, "No action in ACTION_MAP for '{}'", binding);
    return;
  }
  actions_.stop(binding, hotkey);
}

void TranscriptionCoordinator::send(CoordinatorMessage m) const {
  if (!sender_.send(std::move(m))) log::warn(kLogTarget, "Transcription coordinator channel closed");
}

void TranscriptionCoordinator::post_input(const std::string& binding_id, const std::string& hotkey_string,
                                          bool is_pressed, ShortcutActivation activation, Duration hold_threshold,
                                          bool synthetic) const {
  send(InputMessage{binding_id, hotkey_string, is_pressed, activation, hold_threshold, synthetic});
}

void TranscriptionCoordinator::send_cancel(bool was_recording) const { send(CancelMessage{was_recording}); }

void TranscriptionCoordinator::send_processing_finished() const { send(ProcessingFinishedMessage{}); }

void run_coordinator(TranscriptionCoordinator::Receiver receiver, ActionRunner& actions, Clock& clock) {
  CoordinatorCore core(actions);
  while (true) {
    std::optional<CoordinatorMessage> message;
    bool timed_out = false;
    if (auto deadline = core.pending_deadline()) {
      // The deadline equals the release time, so this only drains what is already queued.
      auto status = receiver.recv_until(*deadline, message, clock);
      if (status == TranscriptionCoordinator::Receiver::Status::Timeout) timed_out = true;
      if (status == TranscriptionCoordinator::Receiver::Status::Disconnected) break;
    } else {
      message = receiver.recv();
      if (!message) break;
    }
    // One failing start or stop must not end dictation for the rest of the session.
    try {
      if (timed_out) {
        core.resolve_pending_release();
      } else {
        // The time is read when the message is taken off the queue, not when it was posted.
        core.handle(*message, clock.now());
      }
    } catch (const std::exception& e) {
      log::error(kLogTarget, "Transcription coordinator panicked: {}; returning to idle", e.what());
      core.reset_to_idle();
    } catch (...) {
      log::error(kLogTarget, "Transcription coordinator panicked: unknown failure; returning to idle");
      core.reset_to_idle();
    }
  }
  log::debug(kLogTarget, "Transcription coordinator exited");
}

TranscriptionCoordinator::~TranscriptionCoordinator() {
  // The sender must go first: that ends the loop's wait for messages. Joining before it would
  // block on a loop still waiting.
  sender_.reset();
  if (thread_) thread_->join();
}

std::shared_ptr<TranscriptionCoordinator> TranscriptionCoordinator::start(std::shared_ptr<ActionRunner> actions,
                                                                          Clock& clock) {
  auto [tx, rx] = Channel<CoordinatorMessage>::make();
  auto coordinator = std::make_shared<TranscriptionCoordinator>(std::move(tx));
  coordinator->thread_ = std::make_unique<TaskThreads>("transcription coordinator");
  // The task shares ownership of the actions but holds the clock by reference, so the clock must
  // outlive the thread. It does not capture the coordinator, which would keep it alive and stop
  // its destructor from closing the channel.
  Status started = coordinator->thread_->spawn([rx = std::move(rx), actions, &clock]() mutable {
    run_coordinator(std::move(rx), *actions, clock);
  });
  // Without its thread every post reports the closed channel.
  if (!started) log::error(kLogTarget, "Transcription coordinator not started: {}", started.error());
  return coordinator;
}

std::shared_ptr<TranscriptionCoordinator> start_coordinator(std::shared_ptr<ActionRunner> actions) {
  return TranscriptionCoordinator::start(std::move(actions), real_clock());
}

}  // namespace velto::coordinator
