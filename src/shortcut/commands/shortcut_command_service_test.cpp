// The shortcut commands as the front end calls them, through the dispatcher, over the
// application's shortcut code with a fake keyboard tap and key grabber.
#include "shortcut/commands/shortcut_command_service.h"

#include <gtest/gtest.h>

#include <future>

#include "commands/table/command_table.h"
#include "commands/test_invoke.h"
#include "shortcut/shortcuts.h"
#include "shortcut/testing/shortcut_fixture.h"

namespace velto::shortcut {
namespace {

using nlohmann::json;
using platform::keyboard::KeyCombo;
namespace kb = platform::keyboard;
using namespace std::chrono_literals;

class ShortcutCommandsTest : public ::testing::Test {
 protected:
  explicit ShortcutCommandsTest(std::optional<std::string> tap_fails = std::nullopt)
      : f_([](settings::AppSettings& s) { s.keyboard_implementation = settings::KeyboardImplementation::Shell; },
           std::move(tap_fails)) {}
  void SetUp() override {
    settings::set_default_settings_store(f_.store);
    // The fixture owns the shortcut side; the service only borrows it.
    std::shared_ptr<ShortcutApp> borrowed(std::shared_ptr<void>(), f_.app.get());
    DiagnosticClock clock;
    clock.now = [this] { return start_ + elapsed_.load(); };
    app_->state.manage<commands::ShortcutService>(std::make_shared<ShortcutCommandService>(borrowed, clock));
    initialize_shortcuts(*f_.app);
    dispatcher_ = std::make_unique<commands::Dispatcher>(commands::build_command_list().value(), &runtime_);
  }
  void TearDown() override { settings::set_default_settings_store(nullptr); }

  commands::testing::Answer call(const std::string& name, const std::string& args = "{}") {
    return commands::testing::invoke(*dispatcher_, app_, name, args);
  }
  std::string answer(const commands::testing::Answer& a) { return a.ok ? a.value.dump() : a.error(); }

  testing::ShortcutFixture f_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::chrono::milliseconds> elapsed_{0ms};
  commands::AsyncRuntime runtime_{2};
  std::shared_ptr<commands::AppContext> app_ = std::make_shared<commands::AppContext>();
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

TEST_F(ShortcutCommandsTest, BindingChangesReachTheShellService) {
  struct Case {
    std::string command, args;
    bool ok;
    std::string answer;
    std::string stored;  // the transcribe binding afterwards
  };
  const std::vector<Case> cases = {
      {"change_binding", R"({"id":"transcribe","binding":"ctrl+shift+k"})", true,
       R"({"success":true,"binding":{"id":"transcribe","name":"Transcribe","description":"Converts your speech into )"
       R"(text.","default_binding":"option+space","current_binding":"ctrl+shift+k"},"error":null})",
       "ctrl+shift+k"},
      {"change_binding", R"({"id":"transcribe","binding":"   "})", false, "Binding cannot be empty", "ctrl+shift+k"},
      {"change_binding", R"({"id":"zap","binding":"ctrl+z"})", true,
       R"({"success":false,"binding":null,"error":"Binding with id 'zap' not found in defaults"})", "ctrl+shift+k"},
      {"reset_binding", R"({"id":"transcribe"})", true, "", "option+space"},
      {"reset_binding", R"({"id":"zap"})", false, "Binding with id 'zap' not found", "option+space"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.args << ": " << answer(a);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer(a), c.answer) << c.command << " " << c.args;
    }
    EXPECT_EQ(f_.settings().bindings.at("transcribe").current_binding, c.stored) << c.command << " " << c.args;
  }
  // The default shortcut is in force again.
  EXPECT_EQ(f_.shell_grabs(), (std::set<KeyCombo>{{KEY_SPACE, kb::kAltGroup}}));
}

TEST_F(ShortcutCommandsTest, SuspensionAndTheImplementationSwitch) {
  ASSERT_EQ(answer(call("suspend_all_bindings")), "null");
  EXPECT_TRUE(f_.shell_grabs().empty());
  ASSERT_EQ(answer(call("resume_all_bindings")), "null");
  EXPECT_EQ(f_.shell_grabs(), (std::set<KeyCombo>{{KEY_SPACE, kb::kAltGroup}}));

  // The implementation in force: nothing to do, no event.
  EXPECT_EQ(answer(call("change_keyboard_implementation_setting", R"({"implementation":"shell"})")),
            R"({"success":true,"reset_bindings":[]})");
  EXPECT_TRUE(f_.events->payloads("settings-changed").empty());
  EXPECT_EQ(call("get_keyboard_implementation").value, "shell");
  EXPECT_EQ(call("get_secure_input_status").value.dump(),
            R"({"enabled":false,"sustained":false,"culprit_pid":null,"culprit_name":null,"fallback_active":false,)"
            R"("covered_bindings":[],"degraded_bindings":[],"uncovered_bindings":[],"recorder_blocked":false,"held_bindings":[]})");
}

// The diagnostic counts what reaches its own tap, by the injected clock.
TEST_F(ShortcutCommandsTest, KeyboardDiagnosticCountsEvents) {
  auto pending = std::async(std::launch::async, [this] { return call("run_keyboard_diagnostic", R"({"durationSecs":1})"); });
  // The shell service grabs without a tap: the only tap is the diagnostic's own.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!f_.tap->open() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(f_.tap->open_taps(), 1u);
  f_.tap->key(KEY_A, true);
  f_.tap->key(KEY_A, false);
  f_.tap->key(KEY_LEFTSHIFT, true);
  f_.tap->key(KEY_LEFTSHIFT, false);
  // The key listener leaves plain left and right clicks out (pointer work, never a hotkey); the
  // middle button is seen.
  f_.tap->button(1, true);
  f_.tap->button(1, false);
  f_.tap->button(2, true);
  f_.tap->button(2, false);
  elapsed_ = 3002ms;  // at least 3 seconds were asked for
  auto a = pending.get();
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value.dump(),
            R"({"secure_input_enabled":false,"culprit_pid":null,"culprit_name":null,"key_down":1,"key_up":1,)"
            R"("flags_changed":2,"mouse":2,"duration_ms":3002})");
  EXPECT_FALSE(f_.tap->open());  // the diagnostic's tap is gone
}

class ShortcutCommandsWithoutTapTest : public ShortcutCommandsTest {
 protected:
  ShortcutCommandsWithoutTapTest() : ShortcutCommandsTest("the X server lacks XInput 2.2") {}
};

TEST_F(ShortcutCommandsWithoutTapTest, DiagnosticFailsWithTheTapsReason) {
  auto a = call("run_keyboard_diagnostic");
  EXPECT_EQ(a.error(), "Failed to create keyboard listener: Failed to create event tap: the X server lacks XInput 2.2");
}

}  // namespace
}  // namespace velto::shortcut
