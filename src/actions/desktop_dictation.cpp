#include "actions/desktop_dictation.h"

#include "actions/action_table.h"
#include "actions/chat_llm_client.h"
#include "actions/desktop_microphone.h"
#include "actions/main_thread_delivery.h"
#include "actions/recording_manager_audio.h"
#include "clipboard/clipboard_backup.h"
#include "clipboard/clipboard_keeper.h"
#include "logging/log.h"
#include "managers/audio/mute.h"
#include "managers/history/stored_history_settings.h"
#include "managers/model/app_context.h"
#include "managers/transcription/app_deps.h"
#include "managers/transcription/model_manager_catalog.h"
#include "nodra_keys/hotkey.h"
#include "paste_tx/reliable_paste.h"
#include "platform/clipboard/clipboard_service.h"
#include "platform/focus/focus_source.h"
#include "platform/input/input_simulator.h"
#include "settings/settings_store.h"

namespace velto::actions {
namespace {

class NoModels final : public transcription::ModelCatalog {
 public:
  std::optional<transcription::ModelRecord> get_model_info(const std::string&) override { return std::nullopt; }
  Result<std::filesystem::path> get_model_path(const std::string& id) override {
    return make_error("Model not found: " + id);
  }
  void record_engine_capabilities(const std::string&, bool, bool, bool, const std::vector<std::string>&) override {}
};

class NoMicrophone final : public DictationAudio {
 public:
  bool recording_active() override { return false; }
  Status ensure_vad() override { return {}; }
  Status begin_recording(const std::string&, uint8_t) override { return make_error("No input device found"); }
  std::optional<ReadinessSignal> take_readiness_signal() override { return std::nullopt; }
  void play_start_chime() override {}
  void apply_mute_while_recording() override {}
  bool mark_stopping(const std::string&) override { return false; }
  std::optional<Result<std::vector<float>>> stop_recorder() override { return std::nullopt; }
  std::vector<float> take_kept_samples() override { return {}; }
  void finish_stop() override {}
  bool on_demand() override { return false; }
  void schedule_idle_microphone_close(std::chrono::milliseconds) override {}
  void unmute_then_play_stop_chime() override {}
  bool cancel_recording(const settings::AppSettings&) override { return false; }
};

// Before the windows are given (set_ui): the overlay and the tray do nothing, and there is no
// card to show a text on.
class NoWindows final : public DictationUi {
 public:
  void show_recording_overlay(const std::string&) override {}
  void hide_recording_overlay() override {}
  void show_dictation_card(const std::string& text, CardNote) override {
    log::info(kLogTarget, "Dictation card: {} (there is no card window)", log::transcript(text));
  }
  bool has_dictation_card() const override { return false; }
  void show_notice(DictationNotice notice, const std::string& reason) override {
    log::info(kLogTarget, "Dictation notice: {}{} (there is no overlay window)", notice_name(notice),
              reason.empty() ? "" : " (" + reason + ")");
  }
  void hide_dictation_card() override {}
  void set_tray_state(TrayState) override {}
};

class NoDelivery final : public Delivery {
 public:
  Status run_on_main_thread(PasteJob) override { return make_error("no X display to paste into"); }
};

// The desktop's focus: the X display's active window and the session's accessibility bus.
std::shared_ptr<focus::FocusServices> open_desktop_focus() {
  auto services = std::make_shared<focus::FocusServices>();
  if (auto window = platform::focus::open_x11_active_window(""); window.ok())
    services->window = std::move(window.value());
  services->accessibility = platform::focus::open_atspi_focus();
  return services;
}

// The keys of the shortcut bindings, whichever implementation listens for them (both read the
// same binding texts): a paste waits until they are up.
std::vector<uint16_t> shortcut_key_codes(const settings::AppSettings& s) {
  std::vector<uint16_t> out;
  for (const auto& [id, binding] : s.bindings) {
    auto parsed = nodra_keys::parse_hotkey(binding.current_binding);
    if (!parsed.ok() || !parsed.hotkey->key) continue;
    if (auto code = nodra_keys::key_to_evdev(*parsed.hotkey->key)) out.push_back(*code);
  }
  return out;
}

// The X display's clipboard and keyboard, when there is a display, behind the dictation guard.
std::shared_ptr<Delivery> open_desktop_delivery(const std::shared_ptr<DictationApp>& app,
                                                std::shared_ptr<focus::FocusServices> focus,
                                                const std::filesystem::path& data_dir,
                                                std::shared_ptr<clipboard::ClipboardKeeper> keeper) {
  auto clipboard = platform::clipboard::open_x11_clipboard("");
  auto keyboard = platform::input::open_xtest_simulator("");
  if (!clipboard || !keyboard) {
    log::warn(kLogTarget, "Dictations cannot be delivered: {}", !clipboard ? clipboard.error() : keyboard.error());
    return std::make_shared<NoDelivery>();
  }
  dictation_guard::GuardServices services;
  clipboard::DeliveryContext& ctx = services.delivery;
  ctx.get_settings = app->settings;
  ctx.clipboard = clipboard.value();
  ctx.input = std::make_shared<platform::input::InputSimulatorState>();
  ctx.input->simulator = std::move(keyboard.value());
  ctx.shortcut_keys = [settings = app->settings] { return shortcut_key_codes(settings()); };
  ctx.clipboard_backup = data_dir / clipboard::kClipboardBackupFile;
  ctx.keeper = std::move(keeper);
  // A run that ended while Velto alone had the user's clipboard left it here.
  clipboard::restore_clipboard_left_behind(ctx);
  paste_tx::install_reliable_paste(ctx);
  services.focus = std::move(focus);
  return start_main_thread_delivery(app, std::move(services));
}

}  // namespace

DesktopDictation::DesktopDictation(DesktopPaths paths, std::shared_ptr<shell::EventEmitter> events)
    : paths_(std::move(paths)),
      app_(std::make_shared<DictationApp>()),
      keeper_(std::make_shared<clipboard::ClipboardKeeper>(paths_.data)) {
  app_->settings = [] { return settings::get_settings(); };
  app_->events = events ? std::move(events) : std::make_shared<shell::NullEmitter>();
  app_->ui = std::make_shared<NoWindows>();
  app_->runtime = std::make_shared<asio::thread_pool>(2);
  app_->blocking = std::make_shared<asio::thread_pool>(2);
}

Status DesktopDictation::build_model_manager() {
  // The registry of the data folder's models.
  auto registry = models::create_app_model_manager(app_->events, std::nullopt);
  if (!registry.ok()) {
    models_ = std::make_shared<NoModels>();
    return std::move(registry).take_error();
  }
  registry_ = *registry;
  models_ = std::make_shared<transcription::ModelManagerCatalog>(registry_);
  return {};
}

void DesktopDictation::set_ui(std::shared_ptr<DictationUi> ui, std::function<void(float)> mic_level) {
  app_->ui = std::move(ui);
  app_->mic_level = std::move(mic_level);
}

void DesktopDictation::build_transcription_manager() {
  auto deps = transcription::application_manager_deps(models_ ? models_ : std::make_shared<NoModels>(), app_->events);
  // A dictation from its start until its text is out, and a meeting while it records. The
  // notetaker tells the probe once it runs, after this is built. Weak: the app holds the manager.
  deps.is_recording = [meeting = std::weak_ptr<MeetingProbe>(app_->meeting)] {
    if (dictation_recording().load(std::memory_order_acquire) || pipeline_busy().load(std::memory_order_acquire))
      return true;
    auto probe = meeting.lock();
    return probe && probe->recording();
  };
  app_->transcription = transcription::TranscriptionManager::create(std::move(deps));
}

Status DesktopDictation::build_recording_manager(bool always_on) {
  app_->audio = open_desktop_microphone(app_, paths_.resources, paths_.data);
  if (!app_->audio) {
    app_->audio = std::make_shared<NoMicrophone>();
    return always_on ? make_error("No input device found") : Status{};
  }
  auto recording = std::dynamic_pointer_cast<RecordingManagerAudio>(app_->audio);
  // A run that ended while it kept the speakers quiet for a dictation left them so.
  if (recording) audio::unmute_output_left_muted(recording->manager()->context());
  if (!always_on) return {};
  return recording ? recording->open_stream() : Status{};
}

Status DesktopDictation::build_history_manager() {
  // Retention reads the stored settings at every save.
  auto h = history::create_app_history_manager(app_->events);
  if (!h.ok()) return std::move(h).take_error();
  app_->history = *h;
  // Dictations an earlier run recorded but did not live to save come back as failed entries.
  if (auto taken = app_->history->take_up_unsaved_recordings(); !taken.ok())
    log::error(kLogTarget, "Recordings left by an earlier run were not taken up: {}", taken.error());
  return {};
}

void DesktopDictation::build_delivery() {
  auto focus = open_desktop_focus();
  app_->readiness = std::make_shared<dictation_guard::ReadinessWaiter>(focus);
  app_->delivery = open_desktop_delivery(app_, std::move(focus), paths_.data, keeper_);
  app_->llm = make_chat_llm_client();
}

void DesktopDictation::start_coordinator() {
  if (!app_->coordinator) app_->coordinator = coordinator::start_coordinator(std::make_shared<CoordinatorActions>(app_));
}

Result<std::shared_ptr<DictationApp>> start_desktop_dictation(const DesktopPaths& paths) {
  DesktopDictation d(paths, nullptr);
  if (Status s = d.build_model_manager(); !s.ok()) log::error(kLogTarget, "Model registry is unavailable: {}", s.error());
  d.build_transcription_manager();
  (void)d.build_recording_manager(false);
  // Without its history every dictation would lose its recording and its text.
  if (Status s = d.build_history_manager(); !s.ok()) return make_error("Failed to initialize history manager: " + s.error());
  d.build_delivery();
  d.start_coordinator();
  return d.app();
}

}  // namespace velto::actions
