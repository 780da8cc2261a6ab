/*
 * Gives each command test a small application of its own: a settings store in a temporary folder,
 * an emitter and services that record, and a dispatcher built from the real command list. A test
 * sets fields on the fakes, sends a command with call, and then reads the answer, the stored
 * settings, the events or the noted lines. The store is also installed as the process-wide
 * default, so only one such fixture can be active in a process at a time.
 */
#pragma once
// A dispatcher over the application's command list, with the process-wide settings store in a
// temporary folder, a recording event emitter and recording application services.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "commands/app/app_services.h"
#include "commands/app/shortcut_service.h"
#include "commands/app/window_services.h"
#include "commands/table/command_table.h"
#include "commands/test_invoke.h"
#include "platform/credentials/credential_store.h"
#include "settings/codec.h"
#include "settings/settings_store.h"
#include "support/temp_dir.h"

namespace velto::commands::testing {

// The calls a fake received, one line each, in order; any thread.
class CallLog {
 public:
  // Returns a copy made under the lock, so a test can compare it while another thread is still
  // adding lines.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

// Records every call as one line, "theme:dark", "open:/path".
class FakeServices : public AppServices, public CallLog {
 public:
  void show_main_window() override { note("show_main_window"); }
  void apply_window_theme(settings::Theme theme) override { note("theme:" + std::string(settings::to_text(theme))); }
  void update_overlay_position() override { note("update_overlay_position"); }
  void set_overlay_enabled(bool enabled) override { note(enabled ? "overlay_enabled:1" : "overlay_enabled:0"); }
  void refresh_tray() override { note("refresh_tray"); }
  void set_tray_visible(bool visible) override { note(visible ? "tray_visible:1" : "tray_visible:0"); }
  void apply_autostart_setting(bool enabled) override { note(std::string("autostart:") + (enabled ? "1" : "0")); }
  void cancel_current_operation() override { note("cancel"); }
  // Neither path method notes anything, so the recorded lines hold actions only and tests can
  // compare the whole list.
  Result<std::filesystem::path> app_data_dir() override {
    // An unset folder plays a machine with no known home and gives the same text as
    // LinuxAppServices.
    if (!data_dir) return make_error("unknown path");
    return *data_dir;
  }
  Result<std::filesystem::path> log_dir() override {
    if (!data_dir) return make_error("unknown path");
    return *data_dir / "logs";
  }
  bool is_portable() override { return portable; }
  // The call is noted before the error is returned, so a failed opening is on record too.
  // open_folder is not overridden and forwards here from the base class, which means both ways of
  // opening appear as "open:".
  Status open_path(const std::filesystem::path& path) override {
    note("open:" + path.string());
    if (open_error) return make_error(*open_error);
    return {};
  }
  int is_apple_intelligence_available() override { return apple_intelligence; }
  Result<std::shared_ptr<InputSimulator>> create_input_simulator() override {
    note("create_input_simulator");
    if (simulator_error) return make_error(*simulator_error);
    return std::make_shared<InputSimulator>();
  }
  Result<bool> has_internal_battery() override {
    if (battery_error) return make_error(*battery_error);
    return battery;
  }
  Status init_nodra_keys_shortcuts() override {
    note("init_nodra_keys");
    if (hook_error) return make_error(*hook_error);
    return {};
  }
  void init_shell_shortcuts() override { note("init_shell"); }
  void reconcile_secure_input_fallback() override { note("secure_input"); }

  // Without a value both path methods fail; CommandTest fills it in before each test.
  std::optional<std::filesystem::path> data_dir;
  bool portable = false;
  // Each one left empty means success; a text makes the matching method fail with exactly that
  // text.
  std::optional<std::string> open_error, simulator_error, battery_error, hook_error;
  int apple_intelligence = 0;
  bool battery = false;
};

// Records every call as one line ("change:transcribe:ctrl+k", "suspend") and answers with the
// outcome the test set.
class FakeShortcuts : public ShortcutService, public CallLog {
 public:
  Result<BindingResponse> change_binding(const std::string& id, const std::string& shortcut) override {
    note("change:" + id + ":" + shortcut);
    // The outcome is returned unchanged on every call until the test sets another one.
    return change_outcome;
  }
  void suspend_all() override { note("suspend"); }
  void resume_all() override { note("resume"); }
  Result<ImplementationChangeResult> change_keyboard_implementation(const std::string& implementation) override {
    note("implementation:" + implementation);
    return implementation_outcome;
  }
  void apply_post_process_binding(bool enabled) override { note(std::string("post_process:") + (enabled ? "1" : "0")); }
  Status start_binding_capture(const std::string& binding_id) override {
    note("capture:" + binding_id);
    // Starting and stopping a capture share one outcome, so a test that needs them to differ has
    // to change it between the two calls.
    return capture_outcome;
  }
  Status stop_binding_capture() override {
    note("stop_capture");
    return capture_outcome;
  }
  SecureInputStatus secure_input_status() override { return secure_input; }
  Result<KeyboardDiagnosticReport> run_keyboard_diagnostic(std::chrono::seconds length) override {
    note("diagnostic:" + std::to_string(length.count()));
    // Throws after the note, so a test can follow an exception through a command, as distinct from
    // an error result, and still see that the diagnostic was asked for.
    if (diagnostic_throws) throw std::runtime_error("listener thread lost");
    return diagnostic_outcome;
  }

  // The outcomes start as successes with default contents, so a test sets only those it cares
  // about.
  Result<BindingResponse> change_outcome = BindingResponse{};
  Result<ImplementationChangeResult> implementation_outcome = ImplementationChangeResult{};
  Status capture_outcome;
  SecureInputStatus secure_input;
  Result<KeyboardDiagnosticReport> diagnostic_outcome = KeyboardDiagnosticReport{};
  bool diagnostic_throws = false;
};

// Records window work and answers with the card text the test set; reading that text is not noted.
// SetUp registers neither this fake nor FakeShortcuts, so a test that needs one has to put it in
// the context itself.
class FakeWindows : public WindowServices, public CallLog {
 public:
  void close_dictation_card() override { note("card_close"); }
  // std::to_string writes a double with six decimals, so a height of 120 is noted as
  // "card_fit:120.000000".
  void fit_dictation_card(double height) override { note("card_fit:" + std::to_string(height)); }
  std::optional<std::string> dictation_card_text() override { return card_text; }
  void start_overlay_drag() override { note("overlay_drag"); }

  std::optional<std::string> card_text;
};

class CommandTest : public ::testing::Test {
 protected:
  // The store is opened and made the default before the dispatcher exists, so no command can run
  // against another store. A failed ASSERT in here keeps the test body from running, and so the
  // body never meets an empty store_ or dispatcher_.
  void SetUp() override {
    settings::SettingsStore::Options options;
    options.path = dir_.path() / "settings_store.json";
    // Credentials stay in memory, which keeps the tests away from the credential store of the
    // desktop.
    options.credentials = std::make_shared<credentials::InMemoryCredentialStore>();
    options.auto_save_delay = std::chrono::milliseconds(0);
    auto store = settings::SettingsStore::open(std::move(options));
    ASSERT_TRUE(store.ok()) << store.error();
    store_ = *store;
    settings::set_default_settings_store(store_);
    app_->emitter = emitter_;
    // Only the path is set here; SetUp does not create the folder.
    services_->data_dir = dir_.path() / "data";
    // Without this registration services_of would fall back to LinuxAppServices, and commands
    // would act on the real system.
    app_->state.manage<AppServices>(services_);
    auto list = build_command_list();
    ASSERT_TRUE(list.ok()) << list.error();
    dispatcher_ = std::make_unique<Dispatcher>(*list, &runtime_);
  }
  // Takes the store out of the process-wide slot before the members are destroyed, so the next
  // test starts without it.
  void TearDown() override { settings::set_default_settings_store(nullptr); }

  // The arguments are json text; a command without any gets an empty object.
  Answer call(const std::string& name, const std::string& args = "{}") { return invoke(*dispatcher_, app_, name, args); }
  settings::AppSettings stored() { return settings::get_settings(); }
  // The stored value of one settings key, as the file will hold it.
  nlohmann::json stored_key(const std::string& key) { return store_->stored_value().value().at(key); }

  // Declared first and therefore destroyed last, after the store whose file lies in it.
  testing_support::TempDir dir_;
  std::shared_ptr<settings::SettingsStore> store_;
  AsyncRuntime runtime_{2};
  std::shared_ptr<AppContext> app_ = std::make_shared<AppContext>();
  std::shared_ptr<shell::RecordingEmitter> emitter_ = std::make_shared<shell::RecordingEmitter>();
  std::shared_ptr<FakeServices> services_ = std::make_shared<FakeServices>();
  // The dispatcher holds a pointer to runtime_. Declared after it, it is destroyed before it, so
  // the pointer stays valid for its whole life; keep this order.
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace velto::commands::testing
