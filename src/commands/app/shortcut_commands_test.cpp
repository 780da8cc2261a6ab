// The shortcut, Secure Input, diagnostic, dictation card and overlay commands as the front end
// calls them, over fake shortcut and window services.
#include <gtest/gtest.h>

#include "commands/app/command_fixture.h"

namespace velto::commands {
namespace {

using nlohmann::json;
using testing::CommandTest;
using testing::FakeShortcuts;
using testing::FakeWindows;

class ShortcutCommandTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    app_->state.manage<ShortcutService>(shortcuts_);
    app_->state.manage<WindowServices>(windows_);
  }
  std::string answer(const testing::Answer& a) { return a.ok ? a.value.dump() : a.error(); }

  std::shared_ptr<FakeShortcuts> shortcuts_ = std::make_shared<FakeShortcuts>();
  std::shared_ptr<FakeWindows> windows_ = std::make_shared<FakeWindows>();
};

settings::ShortcutBinding binding(std::string current) {
  return {"transcribe", "Transcribe", "Converts your speech into text.", "option+space", std::move(current)};
}

// What the shortcut service decides reaches the front end as a BindingResponse or an error text.
TEST_F(ShortcutCommandTest, BindingChangeOutcomes) {
  struct Case {
    std::string name;
    Result<BindingResponse> outcome;
    bool ok;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"registered", BindingResponse{true, binding("ctrl+k"), std::nullopt}, true,
       R"({"success":true,"binding":{"id":"transcribe","name":"Transcribe","description":"Converts your speech into )"
       R"(text.","default_binding":"option+space","current_binding":"ctrl+k"},"error":null})"},
      {"unknown id", BindingResponse{false, std::nullopt, "Binding with id 'zap' not found in defaults"}, true,
       R"({"success":false,"binding":null,"error":"Binding with id 'zap' not found in defaults"})"},
      {"registration failed", BindingResponse{false, std::nullopt, "Failed to register shortcut: in use"}, true,
       R"({"success":false,"binding":null,"error":"Failed to register shortcut: in use"})"},
      {"empty", make_error("Binding cannot be empty"), false, "Binding cannot be empty"},
      {"refused", make_error("Invalid shortcut for NodraKeys: fn+q"), false, "Invalid shortcut for NodraKeys: fn+q"},
  };
  for (const auto& c : cases) {
    shortcuts_->change_outcome = c.outcome;
    auto a = call("change_binding", R"({"id":"transcribe","binding":"ctrl+k"})");
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(answer(a), c.answer) << c.name;
  }
  EXPECT_EQ(shortcuts_->calls().back(), "change:transcribe:ctrl+k");
  EXPECT_TRUE(emitter_->events().empty());
}

TEST_F(ShortcutCommandTest, ResetUsesTheStoredDefaultAndNeedsAStoredBinding) {
  ASSERT_TRUE(settings::update_settings([](settings::AppSettings& s) {
                s.bindings["transcribe"].default_binding = "ctrl+alt+d";
                s.bindings["transcribe"].current_binding = "ctrl+k";
              }).ok());
  shortcuts_->change_outcome = BindingResponse{true, binding("ctrl+alt+d"), std::nullopt};
  auto a = call("reset_binding", R"({"id":"transcribe"})");
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value["binding"]["current_binding"], "ctrl+alt+d");
  EXPECT_EQ(shortcuts_->calls(), std::vector<std::string>{"change:transcribe:ctrl+alt+d"});

  auto missing = call("reset_binding", R"({"id":"dictate"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(), "Binding with id 'dictate' not found");
  EXPECT_EQ(shortcuts_->calls().size(), 1u);
}

TEST_F(ShortcutCommandTest, ImplementationSwitchCaptureAndSuspension) {
  struct Case {
    std::string command, args;
    std::function<void(FakeShortcuts&)> prepare;
    bool ok;
    std::string answer, call;
  };
  const std::vector<Case> cases = {
      {"change_keyboard_implementation_setting", R"({"implementation":"shell"})",
       [](FakeShortcuts& f) { f.implementation_outcome = ImplementationChangeResult{true, {"transcribe"}}; }, true,
       R"({"success":true,"reset_bindings":["transcribe"]})", "implementation:shell"},
      {"change_keyboard_implementation_setting", R"({"implementation":"NodraKeys"})",
       [](FakeShortcuts& f) { f.implementation_outcome = ImplementationChangeResult{}; }, true,
       R"({"success":true,"reset_bindings":[]})", "implementation:NodraKeys"},
      {"change_keyboard_implementation_setting", R"({"implementation":"nodra_keys"})",
       [](FakeShortcuts& f) {
         f.implementation_outcome = make_error("Failed to initialize NodraKeys: no display. Reverted to Shell.");
       },
       false, "Failed to initialize NodraKeys: no display. Reverted to Shell.", "implementation:nodra_keys"},
      {"start_nodra_keys_recording", R"({"bindingId":"transcribe"})", [](FakeShortcuts& f) { f.capture_outcome = {}; },
       true, "null", "capture:transcribe"},
      {"start_nodra_keys_recording", R"({"bindingId":"cancel"})",
       [](FakeShortcuts& f) { f.capture_outcome = make_error("secure-input-active"); }, false, "secure-input-active",
       "capture:cancel"},
      {"stop_nodra_keys_recording", "{}",
       [](FakeShortcuts& f) { f.capture_outcome = make_error("NodraKeysState not initialized"); }, false,
       "NodraKeysState not initialized", "stop_capture"},
      {"suspend_all_bindings", "{}", [](FakeShortcuts&) {}, true, "null", "suspend"},
      {"resume_all_bindings", "[]", [](FakeShortcuts&) {}, true, "null", "resume"},
  };
  for (const auto& c : cases) {
    c.prepare(*shortcuts_);
    auto a = call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer(a), c.answer) << c.command << " " << c.args;
    EXPECT_EQ(shortcuts_->calls().back(), c.call) << c.command;
  }
  // The key of binding capture's argument is camelCase.
  auto snake = call("start_nodra_keys_recording", R"({"binding_id":"transcribe"})");
  EXPECT_EQ(snake.error(),
            "invalid args `bindingId` for command `start_nodra_keys_recording`: command start_nodra_keys_recording "
            "missing required key bindingId");
}

TEST_F(ShortcutCommandTest, KeyboardImplementationIsReadFromTheSettings) {
  EXPECT_EQ(call("get_keyboard_implementation").value, "nodra_keys");
  ASSERT_TRUE(settings::update_settings([](settings::AppSettings& s) {
                s.keyboard_implementation = settings::KeyboardImplementation::Shell;
              }).ok());
  EXPECT_EQ(call("get_keyboard_implementation").value, "shell");
}

TEST_F(ShortcutCommandTest, DiagnosticLengthIsClampedAndFailuresAreTexts) {
  struct Case {
    std::string args, length;
  };
  for (const auto& c : std::vector<Case>{{"{}", "10"},
                                         {R"({"durationSecs":null})", "10"},
                                         {R"({"durationSecs":0})", "3"},
                                         {R"({"durationSecs":2})", "3"},
                                         {R"({"durationSecs":3})", "3"},
                                         {R"({"durationSecs":17})", "17"},
                                         {R"({"durationSecs":30})", "30"},
                                         {R"({"durationSecs":100})", "30"}}) {
    ASSERT_TRUE(call("run_keyboard_diagnostic", c.args).ok) << c.args;
    EXPECT_EQ(shortcuts_->calls().back(), "diagnostic:" + c.length) << c.args;
  }
  KeyboardDiagnosticReport report;
  report.key_down = 1;
  report.key_up = 1;
  report.flags_changed = 2;
  report.duration_ms = 3004;
  shortcuts_->diagnostic_outcome = report;
  EXPECT_EQ(call("run_keyboard_diagnostic", R"({"durationSecs":3})").value.dump(),
            R"({"secure_input_enabled":false,"culprit_pid":null,"culprit_name":null,"key_down":1,"key_up":1,)"
            R"("flags_changed":2,"mouse":0,"duration_ms":3004})");
  shortcuts_->diagnostic_throws = true;
  EXPECT_EQ(call("run_keyboard_diagnostic").error(), "Diagnostic task failed: listener thread lost");
  EXPECT_EQ(call("run_keyboard_diagnostic", R"({"durationSecs":-1})").error(),
            "invalid args `durationSecs` for command `run_keyboard_diagnostic`: invalid value: integer `-1`, expected "
            "u32");
}

TEST_F(ShortcutCommandTest, SecureInputStatusKeepsEveryKey) {
  shortcuts_->secure_input.enabled = true;
  shortcuts_->secure_input.culprit_pid = 412;
  shortcuts_->secure_input.culprit_name = "loginwindow";
  shortcuts_->secure_input.uncovered_bindings = {"transcribe"};
  EXPECT_EQ(call("get_secure_input_status").value.dump(),
            R"({"enabled":true,"sustained":false,"culprit_pid":412,"culprit_name":"loginwindow",)"
            R"("fallback_active":false,"covered_bindings":[],"degraded_bindings":[],"uncovered_bindings":["transcribe"],)"
            R"("recorder_blocked":false,"held_bindings":[]})");
}

TEST_F(ShortcutCommandTest, CardAndOverlayCommandsReachTheWindows) {
  struct Case {
    std::string command, args;
    bool ok;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"dictation_card_close", "{}", true, "null"},
      {"dictation_card_fit", R"({"height":120})", true, "null"},
      {"dictation_card_fit", R"({"height":"tall"})", false,
       "invalid args `height` for command `dictation_card_fit`: invalid type: string \"tall\", expected f64"},
      {"overlay_drag_start", "{}", true, "null"},
      {"dictation_card_text", "{}", true, "null"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer(a), c.answer) << c.command << " " << c.args;
  }
  EXPECT_EQ(windows_->calls(), (std::vector<std::string>{"card_close", "card_fit:120.000000", "overlay_drag"}));
  windows_->card_text = "Pasted nowhere: copied instead";
  EXPECT_EQ(call("dictation_card_text").value, "Pasted nowhere: copied instead");
}

// Without a global-shortcut subsystem every change is refused with one plain text, and the
// window requests are only logged.
TEST_F(CommandTest, DefaultServicesRefuseShortcutChanges) {
  const std::string refused = kShortcutsUnavailable;
  struct Case {
    std::string command, args;
    bool ok;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"change_binding", R"({"id":"transcribe","binding":"ctrl+k"})", false, refused},
      {"reset_binding", R"({"id":"transcribe"})", false, refused},
      {"change_keyboard_implementation_setting", R"({"implementation":"shell"})", false, refused},
      {"start_nodra_keys_recording", R"({"bindingId":"transcribe"})", false, refused},
      {"suspend_all_bindings", "{}", true, "null"},
      {"resume_all_bindings", "{}", true, "null"},
      {"run_keyboard_diagnostic", "{}", false, "Failed to create keyboard listener: " + refused},
      {"dictation_card_fit", R"({"height":80})", true, "null"},
      {"dictation_card_text", "{}", true, "null"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command;
    EXPECT_EQ(a.ok ? a.value.dump() : a.error(), c.answer) << c.command;
  }
  EXPECT_FALSE(call("get_secure_input_status").value.at("enabled").get<bool>());
  EXPECT_EQ(stored().bindings.at("transcribe").current_binding, "ctrl+option+space");
}

}  // namespace
}  // namespace velto::commands
