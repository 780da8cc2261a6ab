/*
 * Routes a finished dictation to a paste, the clipboard or the card, and runs the waits that
 * surround a recording. The readiness wait stores the frontmost application in a process-wide
 * record when a dictation begins, and the delivery of an interrupted dictation later compares that
 * record with the application in front at that moment. Delivery first drops a job whose generation
 * is out of date, then lets a pure decision function pick the outcome. The meeting wait is
 * independent of both and shares no state with them.
 */
#include "dictation_guard/dictation_guard.h"

#include "clipboard/paste.h"
#include "engine_supervisor/worker_process.h"
#include "logging/log.h"

namespace velto::dictation_guard {
namespace {

// The paste job's lines carry the pipeline's target; the meeting wait has its own.
constexpr const char* kActionsTarget = "nodra_app_lib::actions";
constexpr const char* kGuardTarget = "nodra_app_lib::dictation_guard";
constexpr const char* kNotetakerTarget = "nodra_app_lib::notetaker";

using actions::TrayState;
using focus::FocusVerdict;

// A function-local static is built on first use, so the record can be used even during the
// start-up of other globals.
std::mutex& frontmost_mu() {
  static std::mutex mu;
  return mu;
}
std::optional<std::string>& frontmost() {
  static std::optional<std::string> value;  // guarded by frontmost_mu()
  return value;
}

enum class Outcome { Paste, Copy, CardOnly, CardThenPaste };

// Touches no services, so the whole policy can be read here. An uninterrupted dictation ignores
// both application ids; an interrupted one is never left on the card alone.
Outcome choose(bool interrupted, FocusVerdict verdict, const std::optional<std::string>& recorded,
               const std::optional<std::string>& now) {
  if (interrupted) {
    // Pasted only where the user still is: the same application (or one that cannot be told
    // apart) and a place that takes text.
    const bool moved = recorded && now && *recorded != *now;
    // Both ids must be known to count as a move: "Alpha" then "Beta" copies, while "Alpha" then
    // none still pastes if the focus is editable.
    return verdict == FocusVerdict::Editable && !moved ? Outcome::Paste : Outcome::Copy;
  }
  switch (verdict) {
    case FocusVerdict::Editable:
      return Outcome::Paste;
    case FocusVerdict::NotEditable:
      return Outcome::CardOnly;
    case FocusVerdict::Unknown:
      return Outcome::CardThenPaste;
  }
  return Outcome::CardThenPaste;
}

// A missing clipboard service becomes an ordinary error, so callers handle it like a failed write.
Status copy_text(GuardServices& services, const std::string& text) {
  return services.delivery.clipboard ? services.delivery.clipboard->write_text(text)
                                     : Status(make_error("no clipboard service"));
}

}  // namespace

std::optional<std::string> recorded_frontmost_bundle() {
  std::lock_guard lock(frontmost_mu());
  return frontmost();
}

void record_frontmost_bundle(std::optional<std::string> id) {
  std::lock_guard lock(frontmost_mu());
  frontmost() = std::move(id);
}

void paste_or_copy_guarded(actions::DictationApp& app, GuardServices& services, actions::PasteJob job) {
  // Checked before the text goes anywhere: a job of generation 6 when the app is at 7 leaves card,
  // clipboard and keyboard untouched.
  if (app.audio->operation_generation.load(std::memory_order_acquire) != job.generation) {
    log::debug(kActionsTarget, "Transcription operation cancelled before paste");
    app.ui->hide_recording_overlay();
    app.ui->set_tray_state(TrayState::Idle);
    return;
  }
  // An empty set of services stands in for a null pointer; the verdict is then Unknown, so a
  // normal dictation gets the card and a paste.
  focus::FocusServices none;
  focus::FocusServices& where = services.focus ? *services.focus : none;
  const FocusVerdict verdict = focus::focused_element_verdict(where);
  std::optional<std::string> recorded, now;
  if (job.interrupted) {
    recorded = recorded_frontmost_bundle();
    now = focus::frontmost_bundle_id(where);
  }
  const Outcome outcome = choose(job.interrupted, verdict, recorded, now);

  if (outcome == Outcome::Copy) {
    log::info(kActionsTarget, "Interrupted dictation copied, not pasted");
    // A failed copy does not return early, because the card shown next still holds the text.
    if (Status copied = copy_text(services, job.text); !copied.ok())
      log::error(kActionsTarget, "Failed to copy interrupted dictation: {}", copied.error());
    app.ui->show_dictation_card(job.text, actions::CardNote::Copied);
    app.ui->hide_recording_overlay();
    app.ui->set_tray_state(TrayState::Idle);
    return;
  }
  if (outcome == Outcome::CardOnly) {
    app.ui->show_dictation_card(job.text, actions::CardNote::NotPasted);
    // Has to be asked after the show call, since the answer decides whether the text needs the
    // clipboard as a fallback.
    if (!app.ui->has_dictation_card()) {
      // The card was to be the text's only place; without one it would be out of the user's reach.
      if (Status copied = copy_text(services, job.text); copied.ok())
        log::info(kActionsTarget, "No dictation card to show the text on; it was copied to the clipboard");
      else
        log::error(kActionsTarget, "No dictation card to show the text on, and copying it failed: {}", copied.error());
    }
    app.ui->hide_recording_overlay();
    app.ui->set_tray_state(TrayState::Idle);
    return;
  }
  if (outcome == Outcome::CardThenPaste) app.ui->show_dictation_card(job.text, actions::CardNote::Pasted);

  app.ui->hide_recording_overlay();
  if (Status pasted = clipboard::paste_text(job.text, services.delivery); !pasted.ok()) {
    log::error(kActionsTarget, "Failed to paste transcription: {}", pasted.error());
    // The event carries no payload; the error text goes to the log. Control then falls through, so
    // the tray turns idle after a failure too.
    if (app.events) app.events->emit("paste-error", nullptr);
  } else {
    log::debug(kActionsTarget, "Text pasted successfully in {}",
               engine_supervisor::format_duration(std::chrono::steady_clock::now() - job.scheduled_at));
  }
  app.ui->set_tray_state(TrayState::Idle);
}

void wait_for_microphone_ready(ReadinessContext ctx) {
  // At the start of the dictation, before any sample: where the user was when it began.
  focus::FocusServices none;
  record_frontmost_bundle(focus::frontmost_bundle_id(ctx.focus ? *ctx.focus : none));

  if (!ctx.first_samples || !ctx.first_samples->recv()) {
    log::debug(actions::kLogTarget, "Microphone readiness wait ended without receiving samples");
    return;
  }
  // Both halves matter. If this wait belongs to epoch 5 and a new recording has made it 6, a
  // recording is active but is not this one.
  auto current = [&] {
    return ctx.audio->recording_epoch.load(std::memory_order_acquire) == ctx.epoch && ctx.audio->recording_active();
  };
  if (!current()) {
    log::debug(actions::kLogTarget, "Microphone became ready for an inactive recording");
    return;
  }
  log::debug(actions::kLogTarget, "Microphone is receiving samples; recording is ready");
  if (ctx.settings().overlay_style != settings::OverlayStyle::None) ctx.ui->recording_ready();
  // Asked again before each sound step, because the dictation can end on another thread while the
  // previous step runs.
  if (current()) ctx.audio->play_start_chime();
  // Other sound goes quiet only once the start chime has played.
  if (current()) ctx.audio->apply_mute_while_recording();
}

void ReadinessWaiter::start(actions::DictationApp& app, std::optional<actions::ReadinessSignal> first_samples,
                            uint64_t epoch) {
  ReadinessContext ctx{app.audio, app.ui, app.settings, focus_, std::move(first_samples), epoch};
  // Shared between the thread and its list entry, so the flag stays at a valid address when the
  // vector moves or erases entries.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  for (auto it = waits_.begin(); it != waits_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = waits_.erase(it);
    } else {
      ++it;
    }
  }
  waits_.push_back({std::thread([ctx = std::move(ctx), done]() mutable {
                      wait_for_microphone_ready(std::move(ctx));
                      // Set as the thread's last act, so joining a wait marked done holds up the
                      // next start hardly at all.
                      done->store(true);
                    }),
                    done});
}

ReadinessWaiter::~ReadinessWaiter() {
  // Joining under the lock cannot deadlock, as the wait threads never take mu_.
  std::lock_guard lock(mu_);
  for (auto& w : waits_) w.thread.join();
}

void wait_for_dictation_then_start_notetaker(const MeetingWait& wait) {
  Clock& clock = *wait.clock;
  const Clock::TimePoint began = clock.now();
  while (true) {
    auto recording = wait.dictation_recording ? wait.dictation_recording() : std::nullopt;
    // A missing manager ends the wait just as a stopped recording does.
    if (!recording || !*recording) break;
    // Tested after the flag, so a dictation that ends right at the limit starts the meeting
    // without a warning.
    if (clock.now() - began >= kMeetingWaitLimit) {
      log::warn(kGuardTarget, "The dictation is still recording after {}",
                engine_supervisor::format_duration(kMeetingWaitLimit));
      break;
    }
    clock.sleep_for(std::chrono::milliseconds(50));
  }
  if (Status started = wait.start_meeting(); !started.ok())
    log::warn(kNotetakerTarget, "Notetaker: start after the dictation failed: {}", started.error());
}

}  // namespace velto::dictation_guard
