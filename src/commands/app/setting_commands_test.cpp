#include <gtest/gtest.h>

#include "commands/app/command_fixture.h"
#include "logging/logger.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace velto::commands {
namespace {

using nlohmann::json;
using testing::CommandTest;

class SettingCommandTest : public CommandTest {};

// Each command stores its argument under its settings key, as the front end sends it.
TEST_F(SettingCommandTest, StoresEachValue) {
  struct Case {
    std::string command, args, key;
    json stored;
  };
  const std::vector<Case> cases = {
      {"change_shortcut_activation_setting", R"({"activation":"push_to_talk"})", "shortcut_activation", "push_to_talk"},
      {"change_hold_threshold_ms_setting", R"({"ms":450})", "hold_threshold_ms", 450},
      {"change_audio_feedback_setting", R"({"enabled":false})", "audio_feedback", false},
      {"change_audio_feedback_volume_setting", R"({"volume":2})", "audio_feedback_volume", 2.0},
      {"change_sound_theme_setting", R"({"theme":"soft"})", "sound_theme", "soft"},
      {"change_translate_to_english_setting", R"({"enabled":true})", "translate_to_english", true},
      {"change_selected_language_setting", R"({"language":"Zh-Hans "})", "selected_language", "Zh-Hans "},
      {"change_overlay_style_setting", R"({"style":"minimal"})", "overlay_style", "minimal"},
      {"change_word_correction_threshold_setting", R"({"threshold":-3.5})", "word_correction_threshold", -3.5},
      {"change_extra_recording_buffer_setting", R"({"ms":250})", "extra_recording_buffer_ms", 250},
      {"change_paste_delay_ms_setting", R"({"ms":0})", "paste_delay_ms", 0},
      {"change_paste_delay_after_ms_setting", R"({"ms":18446744073709551615})", "paste_delay_after_ms",
       18446744073709551615ull},
      {"change_reliable_paste_setting", R"({"enabled":true})", "reliable_paste", true},
      {"change_paste_method_setting", R"({"method":"external_script"})", "paste_method", "external_script"},
      {"change_typing_tool_setting", R"({"tool":"ydotool"})", "typing_tool", "ydotool"},
      {"change_external_script_path_setting", R"({"path":"/opt/type.sh"})", "external_script_path", "/opt/type.sh"},
      {"change_clipboard_handling_setting", R"({"handling":"copy_to_clipboard"})", "clipboard_handling",
       "copy_to_clipboard"},
      {"change_auto_submit_setting", R"({"enabled":true})", "auto_submit", true},
      {"change_auto_submit_key_setting", R"({"key":"cmd_enter"})", "auto_submit_key", "cmd_enter"},
      {"change_experimental_enabled_setting", R"({"enabled":true})", "experimental_enabled", true},
      {"change_mute_while_recording_setting", R"({"enabled":false})", "mute_while_recording", false},
      {"change_append_trailing_space_setting", R"({"enabled":true})", "append_trailing_space", true},
      {"change_lazy_stream_close_setting", R"({"enabled":true})", "lazy_stream_close", true},
      {"change_vad_enabled_setting", R"({"enabled":false})", "vad_enabled", false},
      {"change_filler_word_removal_enabled_setting", R"({"enabled":false})", "filler_word_removal_enabled", false},
      {"change_chinese_script_setting", R"({"script":"traditional"})", "chinese_script", "traditional"},
      {"change_app_language_setting", R"({"language":"de"})", "app_language", "de"},
      {"change_update_checks_setting", R"({"enabled":false})", "update_checks_enabled", false},
      {"change_show_whats_new_on_update_setting", R"({"enabled":false})", "show_whats_new_on_update", false},
      {"change_show_tray_icon_setting", R"({"enabled":false})", "show_tray_icon", false},
      {"change_start_hidden_setting", R"({"enabled":true})", "start_hidden", true},
      {"change_autostart_setting", R"({"enabled":true})", "autostart_enabled", true},
      {"change_debug_mode_setting", R"({"enabled":true})", "debug_mode", true},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    ASSERT_TRUE(a.ok) << c.command << ": " << a.error();
    EXPECT_TRUE(a.value.is_null()) << c.command;
    EXPECT_EQ(stored_key(c.key), c.stored) << c.command << " " << c.args;
  }
  log::webview_log_enabled = false;
}

// A setting change never loses another field changed concurrently.
TEST_F(SettingCommandTest, ConcurrentChangesOfDifferentFieldsAllStay) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] {
      if (i % 2)
        EXPECT_TRUE(call("change_paste_delay_ms_setting", R"({"ms":)" + std::to_string(100 + i) + "}").ok);
      else
        EXPECT_TRUE(call("change_hold_threshold_ms_setting", R"({"ms":)" + std::to_string(100 + i) + "}").ok);
    });
  for (auto& t : threads) t.join();
  EXPECT_NE(stored().paste_delay_ms, 20u);
  EXPECT_NE(stored().hold_threshold_ms, 300u);
}

TEST_F(SettingCommandTest, UnknownEnumerationTextsStoreTheFallbackWithAWarning) {
  struct Case {
    std::string command, args, key;
    json stored;
    std::string warning;  // empty: none expected
  };
  const std::vector<Case> cases = {
      {"change_paste_method_setting", R"({"method":"Direct"})", "paste_method", "ctrl_v",
       "Invalid paste method 'Direct', defaulting to ctrl_v"},
      {"change_sound_theme_setting", R"({"theme":"system"})", "sound_theme", "marimba",
       "Invalid sound theme 'system', defaulting to marimba"},
      {"change_theme_setting", R"({"theme":"sepia"})", "theme", "system", "Invalid theme 'sepia', defaulting to system"},
      {"change_overlay_style_setting", R"({"style":"full"})", "overlay_style", "minimal",
       "Invalid overlay style 'full', defaulting to minimal"},
      {"change_typing_tool_setting", R"({"tool":""})", "typing_tool", "auto",
       "Invalid typing tool '', defaulting to auto"},
      {"change_clipboard_handling_setting", R"({"handling":"restore"})", "clipboard_handling", "dont_modify",
       "Invalid clipboard handling 'restore', defaulting to dont_modify"},
      {"change_auto_submit_key_setting", R"({"key":"Enter"})", "auto_submit_key", "enter",
       "Invalid auto submit key 'Enter', defaulting to enter"},
      {"change_overlay_position_setting", R"({"position":"middle"})", "overlay_position", "bottom",
       "Invalid overlay position 'middle', defaulting to bottom"},
      {"change_overlay_position_setting", R"({"position":"none"})", "overlay_position", "bottom", ""},
  };
  for (const auto& c : cases) {
    // Start from a non-fallback value so the fallback is visibly written.
    ASSERT_TRUE(settings::update_settings([](settings::AppSettings& s) {
                  s.paste_method = settings::PasteMethod::Direct;
                  s.sound_theme = settings::SoundTheme::Pop;
                  s.theme = settings::Theme::Dark;
                  s.overlay_style = settings::OverlayStyle::Live;
                  s.typing_tool = settings::TypingTool::Wtype;
                  s.clipboard_handling = settings::ClipboardHandling::CopyToClipboard;
                  s.auto_submit_key = settings::AutoSubmitKey::CmdEnter;
                  s.overlay_position = settings::OverlayPosition::Top;
                }).ok());
    testing_support::LogCapture logs;
    auto a = call(c.command, c.args);
    ASSERT_TRUE(a.ok) << c.command << ": " << a.error();
    EXPECT_EQ(stored_key(c.key), c.stored) << c.args;
    if (c.warning.empty())
      EXPECT_FALSE(logs.contains("Invalid")) << c.args;
    else
      EXPECT_TRUE(logs.contains(c.warning)) << c.args;
  }
}

TEST_F(SettingCommandTest, ArgumentErrorsLeaveTheSettingsUntouched) {
  (void)stored();  // the first load writes the defaults
  ASSERT_TRUE(store_->stored_value().has_value());
  const std::string before = store_->stored_value()->dump();
  struct Case {
    std::string command, args, error;
  };
  const std::vector<Case> cases = {
      {"change_hold_threshold_ms_setting", R"({"ms":-5})",
       "invalid args `ms` for command `change_hold_threshold_ms_setting`: invalid value: integer `-5`, expected u64"},
      {"change_hold_threshold_ms_setting", R"({"ms":1.5})",
       "invalid args `ms` for command `change_hold_threshold_ms_setting`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"change_shortcut_activation_setting", R"({"activation":"hold"})",
       "invalid args `activation` for command `change_shortcut_activation_setting`: unknown variant `hold`, expected "
       "one of `toggle`, `push_to_talk`, `hold_or_toggle`"},
      {"change_chinese_script_setting", R"({"script":"Simplified"})",
       "invalid args `script` for command `change_chinese_script_setting`: unknown variant `Simplified`, expected "
       "one of `as_transcribed`, `simplified`, `traditional`"},
      {"change_audio_feedback_setting", "{}",
       "invalid args `enabled` for command `change_audio_feedback_setting`: command change_audio_feedback_setting "
       "missing required key enabled"},
      {"change_audio_feedback_volume_setting", R"({"volume":"2"})",
       "invalid args `volume` for command `change_audio_feedback_volume_setting`: invalid type: string \"2\", "
       "expected f32"},
      {"change_theme_setting", R"({"theme":null})",
       "invalid args `theme` for command `change_theme_setting`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.error(), c.error);
  }
  EXPECT_EQ(store_->stored_value()->dump(), before);
  EXPECT_TRUE(emitter_->events().empty());
  EXPECT_TRUE(services_->calls().empty());
}

TEST_F(SettingCommandTest, SideEffectsAndEventsFollowTheSave) {
  struct Case {
    std::string command, args;
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, json>> events;
  };
  const std::vector<Case> cases = {
      {"change_theme_setting", R"({"theme":"dark"})", {"theme:dark"}, {{"theme-changed", "dark"}}},
      {"change_theme_setting", R"({"theme":"Dark"})", {"theme:system"}, {{"theme-changed", "system"}}},
      {"change_start_hidden_setting", R"({"enabled":true})", {},
       {{"settings-changed", {{"setting", "start_hidden"}, {"value", true}}}}},
      {"change_autostart_setting", R"({"enabled":false})", {"autostart:0"},
       {{"settings-changed", {{"setting", "autostart_enabled"}, {"value", false}}}}},
      {"change_debug_mode_setting", R"({"enabled":false})", {},
       {{"settings-changed", {{"setting", "debug_mode"}, {"value", false}}}}},
      {"change_update_checks_setting", R"({"enabled":true})", {},
       {{"settings-changed", {{"setting", "update_checks_enabled"}, {"value", true}}}}},
      {"change_show_whats_new_on_update_setting", R"({"enabled":true})", {},
       {{"settings-changed", {{"setting", "show_whats_new_on_update"}, {"value", true}}}}},
      {"change_whats_new_last_seen_version_setting", R"({"version":"  0.2.0 \n"})", {},
       {{"settings-changed", {{"setting", "whats_new_last_seen_version"}, {"value", "0.2.0"}}}}},
      {"change_overlay_position_setting", R"({"position":"left"})", {"update_overlay_position"}, {}},
      {"change_overlay_style_setting", R"({"style":"none"})", {"overlay_enabled:0", "update_overlay_position"}, {}},
      {"change_overlay_style_setting", R"({"style":"live"})", {"overlay_enabled:1", "update_overlay_position"}, {}},
      // The long-lived windows (popup, widget, live notes) follow the language by the event.
      {"change_app_language_setting", R"({"language":"fr"})", {"refresh_tray"},
       {{"settings-changed", {{"setting", "app_language"}, {"value", "fr"}}}}},
      {"change_show_tray_icon_setting", R"({"enabled":false})", {"tray_visible:0"}, {}},
      {"change_audio_feedback_setting", R"({"enabled":true})", {}, {}},
      {"change_vad_enabled_setting", R"({"enabled":true})", {}, {}},
  };
  for (const auto& c : cases) {
    auto services = std::make_shared<testing::FakeServices>();
    auto emitter = std::make_shared<shell::RecordingEmitter>();
    auto app = std::make_shared<AppContext>();
    app->emitter = emitter;
    app->state.manage<AppServices>(services);
    auto a = testing::invoke(*dispatcher_, app, c.command, c.args);
    ASSERT_TRUE(a.ok) << c.command << ": " << a.error();
    EXPECT_EQ(services->calls(), c.calls) << c.command << " " << c.args;
    std::vector<std::pair<std::string, json>> events;
    for (const auto& e : emitter->events()) events.emplace_back(e.name, e.payload);
    EXPECT_EQ(events, c.events) << c.command << " " << c.args;
  }
  EXPECT_EQ(stored().whats_new_last_seen_version, "0.2.0");
}

TEST_F(SettingCommandTest, DebugModeSwitchesTheFrontEndLogTarget) {
  ASSERT_TRUE(call("change_debug_mode_setting", R"({"enabled":true})").ok);
  EXPECT_TRUE(log::webview_log_enabled.load());
  ASSERT_TRUE(call("change_debug_mode_setting", R"({"enabled":false})").ok);
  EXPECT_FALSE(log::webview_log_enabled.load());
}

TEST_F(SettingCommandTest, OverlayPositionAlwaysResetsTheOffset) {
  for (const char* position : {"right", "right", "none"}) {
    ASSERT_TRUE(settings::update_settings([](settings::AppSettings& s) { s.overlay_offset = 0.9; }).ok());
    ASSERT_TRUE(call("change_overlay_position_setting", std::string(R"({"position":")") + position + "\"}").ok);
    EXPECT_EQ(stored().overlay_offset, 0.5) << position;
  }
  EXPECT_EQ(stored().overlay_position, settings::OverlayPosition::Bottom);
}

TEST_F(SettingCommandTest, ExternalScriptPathNullClearsIt) {
  ASSERT_TRUE(call("change_external_script_path_setting", R"({"path":"/x.sh"})").ok);
  ASSERT_TRUE(call("change_external_script_path_setting", R"({"path":null})").ok);
  EXPECT_EQ(stored().external_script_path, std::nullopt);
  EXPECT_TRUE(stored_key("external_script_path").is_null());
}

TEST_F(SettingCommandTest, TypingToolsListOnlyAuto) {
  auto a = call("get_available_typing_tools");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value.dump(), R"(["auto"])");
}

// The update lock is read once per process, so this runs in a child process with the variable set.
TEST_F(SettingCommandTest, UpdateChecksLockedByEnvironmentRefuseEveryChange) {
  if (getenv("VELTO_TEST_LOCKED_CHILD") == nullptr) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    testing_support::ProcessOptions options;
    options.env["NODRA_DISABLE_UPDATER"] = " Yes ";
    options.env["VELTO_TEST_LOCKED_CHILD"] = "1";
    auto r = testing_support::run_process(
        {self.string(), "--gtest_filter=SettingCommandTest.UpdateChecksLockedByEnvironmentRefuseEveryChange"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  for (const char* value : {"true", "false"}) {
    auto a = call("change_update_checks_setting", std::string(R"({"enabled":)") + value + "}");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error(), "Update checks are disabled by system configuration (NODRA_DISABLE_UPDATER)");
  }
  EXPECT_TRUE(stored().update_checks_enabled);
  EXPECT_TRUE(emitter_->events().empty());
  auto locked = call("is_update_checks_locked");
  EXPECT_EQ(locked.value, true);
  // Enabled checks but a locked updater: nothing is announced.
  EXPECT_TRUE(call("trigger_update_check").ok);
  EXPECT_TRUE(emitter_->events().empty());
}

}  // namespace
}  // namespace velto::commands
