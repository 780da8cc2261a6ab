#include "actions/desktop_dictation.h"

#include "actions/action_table.h"
#include "actions/chat_llm_client.h"
#include "actions/desktop_microphone.h"
#include "actions/main_thread_delivery.h"
#include "audio_toolkit/text/language_detect.h"
#include "audio_toolkit/text/text_filter.h"
#include "chinese_script/chinese_script.h"
#include "logging/log.h"
#include "managers/history/stored_history_settings.h"
#include "managers/model/app_context.h"
#include "managers/transcription/model_manager_catalog.h"
#include "managers/transcription/onnx_engines.h"
#include "paste_tx/reliable_paste.h"
#include "platform/clipboard/clipboard_service.h"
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
  void start_readiness_wait() override {}
  bool mark_stopping(const std::string&) override { return false; }
  std::optional<Result<std::vector<float>>> stop_recorder() override { return std::nullopt; }
  std::vector<float> take_kept_samples() override { return {}; }
  void finish_stop() override {}
  bool on_demand() override { return false; }
  void schedule_idle_microphone_close(std::chrono::milliseconds) override {}
  void unmute_then_play_stop_chime() override {}
  bool cancel_recording(const settings::AppSettings&) override { return false; }
};

class NoWindows final : public DictationUi {
 public:
  void show_recording_overlay(const std::string&) override {}
  void hide_recording_overlay() override {}
  void hide_dictation_card() override {}
  void set_tray_state(TrayState) override {}
};

class NoDelivery final : public Delivery {
 public:
  Status run_on_main_thread(PasteJob) override { return make_error("no X display to paste into"); }
};

// The X display's clipboard and keyboard, when there is a display.
std::shared_ptr<Delivery> open_desktop_delivery(const std::shared_ptr<DictationApp>& app) {
  auto clipboard = platform::clipboard::open_x11_clipboard("");
  auto keyboard = platform::input::open_xtest_simulator("");
  if (!clipboard || !keyboard) {
    log::warn(kLogTarget, "Dictations cannot be delivered: {}", !clipboard ? clipboard.error() : keyboard.error());
    return std::make_shared<NoDelivery>();
  }
  clipboard::DeliveryContext ctx;
  ctx.get_settings = app->settings;
  ctx.clipboard = clipboard.value();
  ctx.input = std::make_shared<platform::input::InputSimulatorState>();
  ctx.input->simulator = std::move(keyboard.value());
  paste_tx::install_reliable_paste(ctx);
  return start_main_thread_delivery(app, std::move(ctx));
}

}  // namespace

Result<std::shared_ptr<DictationApp>> start_desktop_dictation(const DesktopPaths& paths) {
  auto app = std::make_shared<DictationApp>();
  app->settings = [] { return settings::get_settings(); };
  app->events = std::make_shared<shell::NullEmitter>();
  transcription::ManagerDeps deps;
  // The registry of the data folder's models; without it no model can be chosen.
  std::shared_ptr<settings::SettingsStore> store(std::shared_ptr<settings::SettingsStore>(),
                                                 &settings::default_settings_store());
  if (auto registry = models::ModelManager::create(models::app_model_manager_context(store, app->events, std::nullopt))) {
    deps.models = std::make_shared<transcription::ModelManagerCatalog>(*registry);
  } else {
    log::error(kLogTarget, "Model registry is unavailable: {}", registry.error());
    deps.models = std::make_shared<NoModels>();
  }
  deps.settings = app->settings;
  deps.events = app->events;
  deps.build_engine = transcription::onnx_engine_builder();
  deps.filter = [](const std::string& raw, const settings::AppSettings& s, bool skip_custom_words,
                   const transcription::LanguageEvidence& evidence, const std::vector<std::string>& languages) {
    return text::filter_transcription_text(raw, s, skip_custom_words, evidence, languages);
  };
  deps.detect_text_language = [](const std::string& live, const std::vector<std::string>& languages) {
    return text::detect_language(live, languages);
  };
  deps.convert_chinese_script = [](const std::string& live, bool cantonese, settings::ChineseScript script) {
    return chinese_script::convert_chinese_script(live, cantonese, script);
  };
  app->transcription = transcription::TranscriptionManager::create(std::move(deps));
  app->audio = open_desktop_microphone(app, paths.resources, paths.data);
  if (!app->audio) app->audio = std::make_shared<NoMicrophone>();
  // Retention reads the stored settings at every save. A history that cannot be opened ends
  // start-up: every dictation would otherwise lose its recording and its text.
  auto history = history::create_app_history_manager(app->events);
  if (!history) return make_error("Failed to initialize history manager: " + history.error());
  app->history = std::move(history).value();
  app->ui = std::make_shared<NoWindows>();
  app->delivery = open_desktop_delivery(app);
  app->llm = make_chat_llm_client();
  app->runtime = std::make_shared<asio::thread_pool>(2);
  app->blocking = std::make_shared<asio::thread_pool>(2);
  app->coordinator = coordinator::start_coordinator(std::make_shared<CoordinatorActions>(app));
  return app;
}

}  // namespace velto::actions
