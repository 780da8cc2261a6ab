/*
 * Builds the dictation's managers step by step, publishes them in the command context's state, and
 * joins them to the shortcuts, the keyboard-grab watch, the notetaker and the tray. Small adapters
 * in the unnamed namespace turn the command side's interfaces into calls on those managers. The
 * manager steps have to come before register_managers, because it publishes just what exists by
 * then; the grab watch and the shortcuts are created there too, so the monitor, the tray's
 * warnings and the held shortcuts have nothing to work on earlier. Tray and command calls
 * therefore check for a null manager and answer with an empty value, false or an error.
 */
#include "lib/desktop_core.h"

#include <asio/post.hpp>

#include "actions/action_table.h"
#include "actions/pipeline.h"
#include "actions/recording_manager_audio.h"
#include "clipboard/clipboard_backup.h"
#include "clipboard/clipboard_keeper.h"
#include "commands/app/app_services.h"
#include "commands/history/retry_transcription.h"
#include "logging/log.h"
#include "nodra_keys/keys_label.h"
#include "platform/input_grab/grab_probe.h"
#include "platform/keyboard/key_tap.h"
#include "platform/shell/own_popups.h"
#include "secure_input/keyboard_diagnostic.h"
#include "settings/settings_store.h"
#include "shortcut/commands/shortcut_command_service.h"
#include "shortcut/desktop/desktop_shortcuts.h"
#include "shortcut/nodra_keys.h"
#include "shortcut/shell_shortcut.h"

namespace velto::desktop {
namespace {

// The values are matched to the command type's fields by position, not by name. A field added or
// moved in either struct has to be followed here, or neighbours of the same type could swap
// without a compile error.
commands::SecureInputStatus to_command_status(const secure_input::SecureInputStatus& s) {
  return {s.enabled,          s.sustained,         s.culprit_pid,        s.culprit_name,     s.fallback_active,
          s.covered_bindings, s.degraded_bindings, s.uncovered_bindings, s.recorder_blocked, s.held_bindings};
}

// Positional as well: key_down, key_up, flags_changed and mouse sit side by side, so their order
// here decides which count the page shows under which name.
commands::KeyboardDiagnosticReport to_command_report(const secure_input::KeyboardDiagnosticReport& r) {
  return {r.secure_input_enabled, r.culprit_pid, r.culprit_name, r.key_down,
          r.key_up,               r.flags_changed, r.mouse,      r.duration_ms};
}

constexpr const char* kTarget = "nodra_app_lib";

// The coordinator as the commands post to it.
class CoordinatorSink final : public commands::TranscriptionInputSink {
 public:
  // Held weakly, so the sink that stays in the command state does not by itself keep the dictation
  // alive.
  explicit CoordinatorSink(std::weak_ptr<actions::DictationApp> app) : app_(std::move(app)) {}
  void post_input(commands::CoordinatorInput in) override {
    auto app = app_.lock();
    // Input that arrives before the coordinator exists, or after the dictation is gone, is dropped
    // without an error to the caller.
    if (!app || !app->coordinator) return;
    app->coordinator->post_input(in.binding_id, in.hotkey, in.pressed, in.activation,
                                 std::chrono::milliseconds(in.hold_threshold_ms), in.synthetic);
  }

 private:
  std::weak_ptr<actions::DictationApp> app_;
};

// The keyboard-grab fallback's shadows go to the shell's global-shortcut service.
class ShadowShortcuts final : public secure_input::ShortcutLayer {
 public:
  ShadowShortcuts(std::shared_ptr<shortcut::ShortcutApp> app, std::weak_ptr<commands::AppContext> context)
      : app_(std::move(app)), context_(std::move(context)) {}
  // Initialised through the front end's command (its marker) or directly.
  bool shortcuts_initialized() override {
    // Either sign is enough. Once the context has gone, the shortcut app's own flag alone decides.
    auto context = context_.lock();
    return app_->shortcuts_initialized || (context && context->state.has<commands::ShortcutsInitialized>());
  }
  Status register_shell_shortcut(const settings::ShortcutBinding& b) override {
    return shortcut::register_shell_shortcut(*app_, b);
  }
  Status unregister_shell_shortcut(const settings::ShortcutBinding& b) override {
    return shortcut::unregister_shell_shortcut(*app_, b);
  }

 private:
  std::shared_ptr<shortcut::ShortcutApp> app_;
  std::weak_ptr<commands::AppContext> context_;
};

// A dictation becoming active or inactive: the shortcut side's follow-up, then the grab watch's
// (the cancel binding exists only while recording).
class SecureInputHooks final : public actions::DictationHooks {
 public:
  SecureInputHooks(std::shared_ptr<actions::DictationHooks> next,
                   std::shared_ptr<secure_input::SecureInputContext> ctx, std::shared_ptr<asio::thread_pool> runtime)
      : next_(std::move(next)), ctx_(std::move(ctx)), runtime_(std::move(runtime)) {}
  void dictation_active_changed(bool active) override {
    // The wrapped hooks run first, so the shortcut side has handled the change before the grab
    // watch is told of it. The pointer may be null when no hooks were set before this one.
    if (next_) next_->dictation_active_changed(active);
    // The watch gets a way to run its follow-up work rather than a thread: each task is posted to
    // the dictation's pool, and post never runs it inside this call. The lambda shares ownership
    // of the pool, so the pool object exists for as long as the callback does.
    secure_input::set_recording_active(ctx_, active,
                                       [runtime = runtime_](std::function<void()> task) { asio::post(*runtime, std::move(task)); });
  }

 private:
  std::shared_ptr<actions::DictationHooks> next_;
  std::shared_ptr<secure_input::SecureInputContext> ctx_;
  std::shared_ptr<asio::thread_pool> runtime_;
};

// Re-transcribing a history entry goes through the dictation's own transcription manager.
class ManagerTranscriber final : public commands::HistoryTranscriber {
 public:
  explicit ManagerTranscriber(std::shared_ptr<transcription::TranscriptionManager> manager)
      : manager_(std::move(manager)) {}
  void begin_background_load() override { manager_->begin_background_load(); }
  Result<std::string> transcribe(audio::SampleSource& samples) override { return manager_->transcribe(samples); }

 private:
  std::shared_ptr<transcription::TranscriptionManager> manager_;
};

// ... and through the dictation's language-model step, with the settings of the moment, so an
// entry made with the post-processing binding is rewritten again.
class DictationPostProcessor final : public commands::HistoryPostProcessor {
 public:
  explicit DictationPostProcessor(std::weak_ptr<actions::DictationApp> app) : app_(std::move(app)) {}
  commands::PostProcessOutcome run_llm_post_processing(const std::string& transcript, bool requested) override {
    auto app = app_.lock();
    // Without the dictation or its language model the transcript comes back unchanged, with no
    // processed text and no prompt, so the retry still has a result.
    if (!app || !app->llm) return {transcript, std::nullopt, std::nullopt};
    auto processed = actions::run_llm_post_processing(app->settings(), *app->llm, transcript, requested);
    return {std::move(processed.text), std::move(processed.post_processed_text),
            std::move(processed.post_process_prompt)};
  }

 private:
  std::weak_ptr<actions::DictationApp> app_;
};

// The overlay's finish button asks which binding records.
class RecorderBinding final : public commands::RecordingBindingSource {
 public:
  explicit RecorderBinding(std::shared_ptr<audio::AudioRecordingManager> manager) : manager_(std::move(manager)) {}
  std::optional<std::string> recording_binding_id() override { return manager_->recording_binding_id(); }

 private:
  std::shared_ptr<audio::AudioRecordingManager> manager_;
};

}  // namespace

// dictation_ is declared before context_ in the class and so is initialised first. It reads the
// emitter while the context parameter still holds its pointer; with the members in the other
// order, the move would have emptied it.
DesktopCore::DesktopCore(actions::DesktopPaths paths, std::shared_ptr<commands::AppContext> context)
    : dictation_(paths, context->emitter), context_(std::move(context)), data_dir_(paths.data) {}

Status DesktopCore::model_manager() { return dictation_.build_model_manager(); }

// Reports success in every case. Whether a manager exists is found out later, by testing
// app->transcription for null.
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
  if (app->transcription) {
    context_->state.manage(app->transcription);
    context_->state.manage<commands::HistoryTranscriber>(std::make_shared<ManagerTranscriber>(app->transcription));
  }
  // Registered without a condition, unlike the history and transcription managers: the adapter
  // looks for the language model on each call, so one that is set later is still used.
  context_->state.manage<commands::HistoryPostProcessor>(std::make_shared<DictationPostProcessor>(app));
  // The model and audio commands reach the registry and the microphone's manager.
  if (auto registry = dictation_.model_manager()) context_->state.manage(registry);
  // The cast gives null when there is no audio or when it is another implementation. The
  // microphone, recording-binding and chime entries are then left out of the state and the
  // remaining steps go on.
  if (auto microphone = std::dynamic_pointer_cast<actions::RecordingManagerAudio>(app->audio)) {
    context_->state.manage(microphone->manager());
    context_->state.manage<commands::RecordingBindingSource>(std::make_shared<RecorderBinding>(microphone->manager()));
    if (microphone->chimes()) context_->state.manage(microphone->chimes());
  }
  context_->state.manage<commands::TranscriptionInputSink>(std::make_shared<CoordinatorSink>(app));
  dictation_.build_delivery();
  // The keyboard-grab watch's record exists from here on; its monitor starts with the setup step.
  secure_input_ = std::make_shared<secure_input::SecureInputContext>();
  secure_input_->state = std::make_shared<secure_input::SecureInputState>();
  // A display that cannot be probed costs only the probe: the failure is logged, and the context,
  // shortcuts and commands below are still set up.
  if (auto probe = platform::input_grab::open_x11_grab_probe(""); probe.ok())
    secure_input_->probe = std::move(probe.value());
  else
    log::warn(secure_input::kLogTarget, "Keyboard grabs cannot be watched: {}", probe.error());
  secure_input_->own_menus = [] { return shell::own_menu_state(); };
  secure_input_->clock = shared_real_clock();
  secure_input_->settings = [] { return settings::get_settings(); };
  secure_input_->refresh_tray = [context = context_] { commands::services_of(*context).refresh_tray(); };
  secure_input_->events = context_->emitter;
  // Built now, registered when shortcuts are initialised; it follows each dictation from here on.
  // A binding another program grabs is shown where the keyboard-grab warnings are: the tray and
  // the pages' status.
  shortcuts_ = shortcut::make_desktop_shortcuts(
      app, {}, [ctx = secure_input_] { secure_input::reconcile_secure_input_fallback(*ctx); },
      [ctx = secure_input_] { return secure_input::check_binding_capture(*ctx); },
      [ctx = secure_input_, runtime = app->runtime] {
        // The keyboard hook's manager thread calls this while the main thread may be waiting on
        // it for a registration, and the tray's refresh asks the main thread for the window's
        // theme: run inline, each would wait for the other until the main thread's wait gave up.
        asio::post(*runtime, [ctx] {
          // Calling an empty std::function would throw on the pool's thread, hence the test. The
          // event to the pages is sent whether or not there is a tray to refresh.
          if (ctx->refresh_tray) ctx->refresh_tray();
          secure_input::emit_secure_input_changed(*ctx);
        });
      });
  // The shortcut app is looked up on each call, and an empty list is the answer once it is gone.
  secure_input_->held_bindings = [weak = std::weak_ptr<shortcut::ShortcutApp>(shortcuts_)] {
    auto app = weak.lock();
    return app ? app->held_bindings() : std::vector<std::string>{};
  };
  secure_input_->recheck_held_bindings = [weak = std::weak_ptr<shortcut::ShortcutApp>(shortcuts_)] {
    if (auto app = weak.lock()) shortcut::recheck_held_bindings(*app);
  };
  context_->state.manage(shortcuts_);
  // Can be set only now, since the shadows are registered through the shortcut app built above.
  secure_input_->shortcuts = std::make_shared<ShadowShortcuts>(shortcuts_, context_);
  // The argument is evaluated before the assignment, so the hooks in place until now become the
  // wrapped ones and go on being called. A second run of this step would wrap the wrapper and tell
  // the watch twice of each change.
  app->hooks = std::make_shared<SecureInputHooks>(app->hooks, secure_input_, app->runtime);
  auto service = std::make_shared<secure_input::SecureInputService>();
  service->context = secure_input_;
  service->listeners = secure_input::keyboard_hook_listeners(platform::keyboard::x11_tap_opener());
  context_->state.manage(service);
  // The shortcut commands report the keyboard-grab watch: its status, and a diagnostic that also
  // says whether the keyboard was held.
  shortcut::KeyboardGrabWatch watch;
  watch.status = [service] { return to_command_status(secure_input::build_secure_input_status(*service->context)); };
  // Measures for the length the caller asks, with the service's own listeners. A failed
  // measurement is passed on as its error, not as a report of zeros. The lambda shares ownership
  // of the service, so context and listeners outlast the call.
  watch.diagnostic = [service](std::chrono::seconds length) -> Result<commands::KeyboardDiagnosticReport> {
    auto report = secure_input::measure_keyboard(*service->context, service->listeners, length);
    if (!report.ok()) return std::move(report).take_error();
    return to_command_report(*report);
  };
  context_->state.manage<commands::ShortcutService>(
      std::make_shared<shortcut::ShortcutCommandService>(shortcuts_, shortcut::DiagnosticClock{}, std::move(watch)));
}

// Does nothing before register_managers has created the watch's context.
void DesktopCore::start_secure_input_monitor() {
  if (!secure_input_) return;
  std::lock_guard lock(monitor_mu_);
  // A null answer leaves monitor_ as it was; assigning it regardless would destroy a monitor that
  // is already running.
  if (auto started = secure_input::SecureInputMonitor::start(secure_input_)) monitor_ = std::move(started);
}

// The notetaker is given a plain pointer to the context's state. That holds because context_ is
// declared before notetaker_ and members are destroyed in reverse order, so the state outlives it.
// On failure notetaker_ is left untouched and the error is returned.
Status DesktopCore::notetaker() {
  auto started = start_desktop_notetaker({data_dir_, context_->emitter, notetaker_windows_, dictation_.app(),
                                          &context_->state, notetaker_link_, tray_notetaker_});
  if (!started) return Error{started.error()};
  notetaker_ = std::move(started).value();
  return {};
}

Status DesktopCore::signals() {
  auto app = dictation_.app();
  // The listener gets a function that reads the coordinator when asked, not its value now, so it
  // may be started before start_coordinator.
  signals_ = signal_handle::start_signal_listener([app] { return app->coordinator; });
  return {};
}

void DesktopCore::preload_chimes() {}

void DesktopCore::start_coordinator() { dictation_.start_coordinator(); }

// Posts a single press with toggle activation, a hold threshold of zero and the synthetic flag; no
// release follows. False means that there was no coordinator and nothing was posted.
bool DesktopCore::post_toggle(const std::string& binding_id, const std::string& source) {
  auto app = dictation_.app();
  if (!app->coordinator) return false;
  app->coordinator->post_input(binding_id, source, true, settings::ShortcutActivation::Toggle, {}, true);
  return true;
}

void DesktopCore::cancel_current_operation() { actions::cancel_current_operation(*dictation_.app()); }

// The dictation is dealt with before the notetaker is destroyed. Resetting an empty notetaker_ is
// harmless, so this also works when the notetaker never started.
void DesktopCore::shut_down() {
  actions::keep_dictation_at_exit(*dictation_.app());
  // The notetaker's files are finished and notes.db is closed whole (see NotetakerService).
  notetaker_.reset();
}

void DesktopCore::keep_clipboard_at_exit(std::shared_ptr<platform::clipboard::ClipboardService> clipboard) {
  if (!clipboard) return;
  clipboard::DeliveryContext ctx;
  ctx.get_settings = [] { return settings::get_settings(); };
  ctx.clipboard = std::move(clipboard);
  ctx.clipboard_backup = data_dir_ / clipboard::kClipboardBackupFile;
  // The backup file lies in the same data folder, and the keeper is the dictation's own rather
  // than a second one.
  ctx.keeper = dictation_.clipboard_keeper();
  clipboard::keep_clipboard_at_exit(ctx);
}

void DesktopCore::warm_up_compute_devices() {
  auto app = dictation_.app();
  if (!app->transcription) return;
  transcription::log_compute_devices(*app->transcription);
  (void)transcription::compute_device_options(*app->transcription);
}

// Models not yet downloaded are not filtered out here; the flag goes along with each choice for
// the tray to act on. Without a registry the list is empty.
std::vector<tray::ModelChoice> DesktopCore::available_models() const {
  std::vector<tray::ModelChoice> out;
  if (auto registry = dictation_.model_manager())
    for (const auto& m : registry->get_available_models()) out.push_back({m.id, m.name, m.is_downloaded});
  return out;
}

// A blocked recorder warns at once. Otherwise the grab must be sustained and have cost at least
// one binding: sustained with one degraded binding gives true, sustained with both lists empty
// gives false, and a degraded binding without a sustained grab gives false.
bool DesktopCore::secure_input_warning() const {
  if (!secure_input_ || !secure_input_->state) return false;
  auto& st = *secure_input_->state;
  if (st.recorder_blocked) return true;
  if (!st.sustained) return false;
  // The two binding lists are read under the fallback's mutex, which is taken only once the
  // cheaper flags have not settled the answer.
  std::lock_guard lock(st.fallback_mu);
  return !st.degraded_bindings.empty() || !st.uncovered_bindings.empty();
}

std::vector<std::string> DesktopCore::held_shortcuts() const {
  std::vector<std::string> out;
  if (!shortcuts_) return out;
  const auto held = shortcuts_->held_bindings();
  if (held.empty()) return out;
  const auto s = settings::get_settings();
  // An id that the settings no longer contain is skipped, so the result can be shorter than the
  // held list: two held ids with one still in the settings give one label.
  for (const auto& id : held)
    if (auto it = s.bindings.find(id); it != s.bindings.end())
      out.push_back(nodra_keys::shortcut_keys_label(it->second.current_binding));
  return out;
}

bool DesktopCore::model_loaded() const {
  auto app = dictation_.app();
  return app->transcription && app->transcription->model_loaded();
}

Result<std::optional<history::HistoryEntry>> DesktopCore::latest_entry() const {
  auto app = dictation_.app();
  // No history manager counts as success without an entry, not as an error.
  if (!app->history) return std::optional<history::HistoryEntry>();
  return app->history->get_latest_entry();
}

Status DesktopCore::switch_active_model(const std::string& model_id) {
  auto app = dictation_.app();
  auto registry = dictation_.model_manager();
  auto manager = app->transcription;
  if (!registry || !manager) return make_error("Model not found: " + model_id);
  // The claim is taken before the guard exists, so a caller refused here does not end the load
  // that another one has under way. From the guard on, every return gives the claim back,
  // including the early errors.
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
  // The old values are read inside the same update that replaces them, so they are exactly what
  // this switch overwrote and what a failed load must put back.
  auto stored = settings::update_settings([&](settings::AppSettings& s) {
    old_model = s.selected_model;
    old_onboarding = s.onboarding_completed;
    s.selected_model = model_id;
    s.onboarding_completed = true;
  });
  if (!stored.ok()) return make_error(stored.error());
  // With immediate unloading the model is not loaded now. The new selection stays stored, and the
  // event tells listeners of it in place of a load.
  if (stored.value().model_unload_timeout == settings::ModelUnloadTimeout::Immediately) {
    manager->emit_model_state({"selection_changed", model_id, info->name, std::nullopt});
    log::info("nodra_app_lib::commands::models", "Model selection changed to {} (not loading \u2014 unload set to Immediately).",
              model_id);
    return {};
  }
  if (Status loaded = manager->load_model(model_id); !loaded.ok()) {
    (void)settings::update_settings([&](settings::AppSettings& s) {
      // Only the two fields changed above are put back, so other settings altered during the load
      // are kept. With "a" selected and onboarding unfinished, a failed switch to "b" ends with
      // "a" and unfinished again.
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
  // With no delivery the callback runs before this method returns, on the caller's thread, so a
  // caller must not hold a lock that its callback also takes.
  if (!app->delivery) return done(make_error("no X display to paste into"));
  app->delivery->paste_text(std::move(text), std::move(done));
}

}  // namespace velto::desktop
