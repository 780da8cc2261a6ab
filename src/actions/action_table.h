#pragma once
// The table of actions behind shortcut bindings: each entry has a start and a stop. The two
// dictation bindings share TranscribeAction; "cancel" cancels the current operation; "test" only
// logs.

#include <memory>
#include <string>

#include "actions/dictation_app.h"
#include "transcription_coordinator/coordinator.h"

namespace velto::actions {

class BindingAction {
 public:
  virtual ~BindingAction() = default;
  virtual void start(DictationApp& app, const std::string& binding_id, const std::string& hotkey_string) = 0;
  virtual void stop(DictationApp& app, const std::string& binding_id, const std::string& hotkey_string) = 0;
};

class TranscribeAction final : public BindingAction {
 public:
  explicit TranscribeAction(bool post_process) : post_process_(post_process) {}
  void start(DictationApp& app, const std::string& binding_id, const std::string& hotkey_string) override;
  void stop(DictationApp& app, const std::string& binding_id, const std::string& hotkey_string) override;
  bool post_process() const { return post_process_; }

 private:
  bool post_process_;
};

// The entry for a binding id, or null. The first look-up builds the table (once, any thread).
BindingAction* find_action(const std::string& binding_id);

// Shows the overlay in the given phase unless the overlay style is "none".
void set_overlay_phase(DictationApp& app, const std::string& phase);
// "stream-phase-event" {"phase": "working", "kind": "transcribing" | "polishing"}.
void emit_stream_phase_event(DictationApp& app, const std::string& kind);
// The "recording-error" type of a failed start: "microphone_permission_denied" for a refused
// microphone, "no_input_device" for a missing one, else "unknown".
std::string recording_error_type(ErrorCode code);

// Brings every part of a dictation back to idle: recording discarded, live preview and engine
// operation stopped, tray and overlay reset, coordinator told. Any thread; always completes.
void cancel_current_operation(DictationApp& app);

// The coordinator's view of the action table.
class CoordinatorActions final : public coordinator::ActionRunner {
 public:
  explicit CoordinatorActions(std::shared_ptr<DictationApp> app) : app_(std::move(app)) {}
  bool has_action(const std::string& binding_id) override { return find_action(binding_id) != nullptr; }
  void start(const std::string& binding_id, const std::string& hotkey) override;
  void stop(const std::string& binding_id, const std::string& hotkey) override;
  bool recording_active() override { return app_->audio->recording_active(); }

 private:
  std::shared_ptr<DictationApp> app_;
};

}  // namespace velto::actions
