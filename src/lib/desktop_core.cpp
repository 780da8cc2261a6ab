#include "lib/desktop_core.h"

#include "actions/action_table.h"
#include "actions/recording_manager_audio.h"
#include "commands/app/app_services.h"
#include "logging/log.h"
#include "shortcut/commands/shortcut_command_service.h"
#include "shortcut/desktop/desktop_shortcuts.h"

namespace velto::desktop {
namespace {

constexpr const char* kTarget = "nodra_app_lib";

// The coordinator as the commands post to it.
class CoordinatorSink final : public commands::TranscriptionInputSink {
 public:
  explicit CoordinatorSink(std::weak_ptr<actions::DictationApp> app) : app_(std::move(app)) {}
  void post_input(commands::CoordinatorInput in) override {
    auto app = app_.lock();
    if (!app || !app->coordinator) return;
    app->coordinator->post_input(in.binding_id, in.hotkey, in.pressed, in.activation,
                                 std::chrono::milliseconds(in.hold_threshold_ms), in.synthetic);
  }

 private:
  std::weak_ptr<actions::DictationApp> app_;
};

}  // namespace

DesktopCore::DesktopCore(actions::DesktopPaths paths, std::shared_ptr<commands::AppContext> context)
    : dictation_(paths, context->emitter), context_(std::move(context)), data_dir_(paths.data) {}

Status DesktopCore::model_manager() { return dictation_.build_model_manager(); }

Status DesktopCore::transcription_manager() {
  dictation_.build_transcription_manager();
  return {};
}

Status DesktopCore::recording_manager(bool always_on) { return dictation_.build_recording_manager(always_on); }

Status DesktopCore::history_manager() { return dictation_.build_history_manager(); }

void DesktopCore::apply_ort_accelerator() {
  // The ONNX pipelines read the accelerator setting when they build a session.
}

void DesktopCore::register_managers() {
  auto app = dictation_.app();
  if (app->history) context_->state.manage(app->history);
  if (app->transcription) context_->state.manage(app->transcription);
  // The model and audio commands reach the registry and the microphone's manager.
  if (auto registry = dictation_.model_manager()) context_->state.manage(registry);
  if (auto microphone = std::dynamic_pointer_cast<actions::RecordingManagerAudio>(app->audio)) {
    context_->state.manage(microphone->manager());
    if (microphone->chimes()) context_->state.manage(microphone->chimes());
  }
  context_->state.manage<commands::TranscriptionInputSink>(std::make_shared<CoordinatorSink>(app));
  dictation_.build_delivery();
  // Built now, registered when shortcuts are initialised; it follows each dictation from here on.
  shortcuts_ = shortcut::make_desktop_shortcuts(app);
  context_->state.manage(shortcuts_);
  context_->state.manage<commands::ShortcutService>(std::make_shared<shortcut::ShortcutCommandService>(shortcuts_));
}

Status DesktopCore::notetaker() {
  auto started = start_desktop_notetaker({data_dir_, context_->emitter, notetaker_windows_, dictation_.app(),
                                          &context_->state});
  if (!started) return Error{started.error()};
  notetaker_ = std::move(started).value();
  return {};
}

Status DesktopCore::signals() {
  auto app = dictation_.app();
  signals_ = signal_handle::start_signal_listener([app] { return app->coordinator; });
  return {};
}

void DesktopCore::preload_chimes() {}

void DesktopCore::start_coordinator() { dictation_.start_coordinator(); }

bool DesktopCore::post_toggle(const std::string& binding_id, const std::string& source) {
  auto app = dictation_.app();
  if (!app->coordinator) return false;
  app->coordinator->post_input(binding_id, source, true, settings::ShortcutActivation::Toggle, {}, true);
  return true;
}

void DesktopCore::cancel_current_operation() { actions::cancel_current_operation(*dictation_.app()); }

void DesktopCore::warm_up_compute_devices() {
  auto app = dictation_.app();
  if (!app->transcription) return;
  transcription::log_compute_devices(*app->transcription);
  (void)transcription::compute_device_options(*app->transcription);
}

}  // namespace velto::desktop
