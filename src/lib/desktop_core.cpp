#include "lib/desktop_core.h"

#include "actions/action_table.h"
#include "actions/recording_manager_audio.h"
#include "commands/app/app_services.h"
#include "logging/log.h"
#include "settings/settings_store.h"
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

std::vector<tray::ModelChoice> DesktopCore::available_models() const {
  std::vector<tray::ModelChoice> out;
  if (auto registry = dictation_.model_manager())
    for (const auto& m : registry->get_available_models()) out.push_back({m.id, m.name, m.is_downloaded});
  return out;
}

bool DesktopCore::model_loaded() const {
  auto app = dictation_.app();
  return app->transcription && app->transcription->model_loaded();
}

Result<std::optional<history::HistoryEntry>> DesktopCore::latest_entry() const {
  auto app = dictation_.app();
  if (!app->history) return std::optional<history::HistoryEntry>();
  return app->history->get_latest_entry();
}

Status DesktopCore::switch_active_model(const std::string& model_id) {
  auto app = dictation_.app();
  auto registry = dictation_.model_manager();
  auto manager = app->transcription;
  if (!registry || !manager) return make_error("Model not found: " + model_id);
  if (!manager->try_begin_loading()) return make_error("Model load already in progress");
  struct LoadingGuard {
    transcription::TranscriptionManager& m;
    ~LoadingGuard() { m.end_loading(); }
  } guard{*manager};
  const auto info = registry->get_model_info(model_id);
  if (!info) return make_error("Model not found: " + model_id);
  if (!info->is_downloaded) return make_error("Model not downloaded: " + model_id);
  std::string old_model;
  bool old_onboarding = false;
  auto stored = settings::update_settings([&](settings::AppSettings& s) {
    old_model = s.selected_model;
    old_onboarding = s.onboarding_completed;
    s.selected_model = model_id;
    s.onboarding_completed = true;
  });
  if (!stored.ok()) return make_error(stored.error());
  if (stored.value().model_unload_timeout == settings::ModelUnloadTimeout::Immediately) {
    manager->emit_model_state({"selection_changed", model_id, info->name, std::nullopt});
    log::info("nodra_app_lib::commands::models", "Model selection changed to {} (not loading \u2014 unload set to Immediately).",
              model_id);
    return {};
  }
  if (Status loaded = manager->load_model(model_id); !loaded.ok()) {
    (void)settings::update_settings([&](settings::AppSettings& s) {
      s.selected_model = old_model;
      s.onboarding_completed = old_onboarding;
    });
    return loaded;
  }
  return {};
}

void DesktopCore::release_model() {
  auto app = dictation_.app();
  if (app->transcription) (void)app->transcription->release_model();
}

void DesktopCore::paste_text(std::string text, std::function<void(Status)> done) {
  auto app = dictation_.app();
  if (!app->delivery) return done(make_error("no X display to paste into"));
  app->delivery->paste_text(std::move(text), std::move(done));
}

}  // namespace velto::desktop
