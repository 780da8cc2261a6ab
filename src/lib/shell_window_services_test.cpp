// The dictation card and overlay commands, called as the pages call them, reach the desktop
// shell's windows on the main thread.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/async_runtime.h"
#include "commands/table/command_table.h"
#include "commands/test_invoke.h"
#include "lib/shell_window_services.h"
#include "platform/shell/headless_shell.h"

namespace velto::desktop {
namespace {

TEST(ShellWindowServices, CardAndOverlayCommandsReachTheirWindows) {
  struct Case {
    std::vector<std::string> windows;  // created before the call
    std::string command, args;
    std::string answer;
    std::vector<std::string> shell_calls;  // after the windows' creation
  };
  const std::vector<Case> cases = {
      {{kOverlayLabel}, "overlay_drag_start", "{}", "null", {"start_dragging recording_overlay"}},
      {{}, "overlay_drag_start", "{}", "null", {}},
      {{kDictationCardLabel}, "dictation_card_close", "{}", "null", {"hide dictation_card"}},
      {{kOverlayLabel}, "dictation_card_close", "{}", "null", {}},
      // No builder gives the card its width yet: a fit leaves every window as it is.
      {{kDictationCardLabel}, "dictation_card_fit", R"({"height":96.5})", "null", {}},
      {{kDictationCardLabel}, "dictation_card_text", "{}", "null", {}},
  };
  commands::AsyncRuntime runtime{1};
  auto list = commands::build_command_list();
  ASSERT_TRUE(list.ok()) << list.error();
  commands::Dispatcher dispatcher(*list, &runtime);
  for (const auto& c : cases) {
    const std::string where = c.command + " with " + std::to_string(c.windows.size()) + " window(s)";
    shell::HeadlessShell shell;
    for (const auto& label : c.windows) {
      shell::WindowSpec spec;
      spec.label = label;
      spec.visible = true;
      ASSERT_TRUE(shell.create_window(spec).ok());
    }
    const size_t before = shell.calls().size();
    auto app = std::make_shared<commands::AppContext>();
    app->state.manage<commands::WindowServices>(make_shell_window_services(shell));

    auto answer = commands::testing::invoke(dispatcher, app, c.command, c.args);
    ASSERT_TRUE(answer.ok) << where << ": " << answer.error();
    EXPECT_EQ(answer.value.dump(), c.answer) << where;
    // Nothing touches a window off the main thread.
    EXPECT_EQ(shell.calls().size(), before) << where;
    shell.drain();
    const auto calls = shell.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()), c.shell_calls) << where;
  }
}

TEST(ShellWindowServices, ClosedCardIsHidden) {
  shell::HeadlessShell shell;
  shell::WindowSpec spec;
  spec.label = kDictationCardLabel;
  spec.visible = true;
  ASSERT_TRUE(shell.create_window(spec).ok());
  ASSERT_TRUE(shell.show(kDictationCardLabel).ok());
  auto services = make_shell_window_services(shell);
  services->close_dictation_card();
  shell.drain();
  EXPECT_EQ(shell.is_visible(kDictationCardLabel), std::optional<bool>(false));
}

}  // namespace
}  // namespace velto::desktop
