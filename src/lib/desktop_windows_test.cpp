// The dictation card and overlay commands, called as the pages call them, reach the desktop's
// card and overlay windows on the main thread.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "commands/async_runtime.h"
#include "commands/table/command_table.h"
#include "commands/test_invoke.h"
#include "lib/desktop_notetaker.h"
#include "lib/desktop_windows.h"
#include "windows/testing/window_rig.h"

namespace velto::desktop {
namespace {

using windows::kCardLabel;
using windows::kOverlayLabel;

TEST(DesktopWindowServices, CardAndOverlayCommandsReachTheirWindows) {
  struct Case {
    std::vector<std::string> windows;  // created (shown) before the call
    std::optional<std::string> card_text;
    std::string command, args;
    std::string answer;
    std::vector<std::string> shell_calls;  // after the windows' creation
    bool dragging = false;
  };
  // The card sits at the bottom centre of the work area (1440 x 875 from y 25), 360 wide.
  const std::vector<Case> cases = {
      // The pill carries the page's drag marker: the command only marks the moves as a drag.
      {{kOverlayLabel}, std::nullopt, "overlay_drag_start", "{}", "null", {}, true},
      {{kCardLabel}, std::nullopt, "dictation_card_close", "{}", "null", {"hide dictation_card"}},
      {{kOverlayLabel}, std::nullopt, "dictation_card_close", "{}", "null", {}},
      {{kCardLabel},
       std::nullopt,
       "dictation_card_fit",
       R"({"height":96.5})",
       "null",
       {"set_inner_size dictation_card 360x96.5", "set_position dictation_card 540,803.5"}},
      // Clamped to the card's tallest.
      {{kCardLabel},
       std::nullopt,
       "dictation_card_fit",
       R"({"height":900})",
       "null",
       {"set_inner_size dictation_card 360x168", "set_position dictation_card 540,732"}},
      {{}, std::nullopt, "dictation_card_fit", R"({"height":96.5})", "null", {}},
      {{kCardLabel}, std::nullopt, "dictation_card_text", "{}", "null", {}},
      {{kCardLabel}, "hello there", "dictation_card_text", "{}", R"("hello there")", {}},
  };
  commands::AsyncRuntime runtime{1};
  auto list = commands::build_command_list();
  ASSERT_TRUE(list.ok()) << list.error();
  commands::Dispatcher dispatcher(*list, &runtime);
  for (const auto& c : cases) {
    const std::string where = c.command + " " + c.args + " with " + std::to_string(c.windows.size()) + " window(s)";
    windows::testing::WindowRig rig;
    for (const auto& label : c.windows) {
      shell::WindowSpec spec;
      spec.label = label;
      spec.visible = true;
      ASSERT_TRUE(rig.shell.create_window(spec).ok());
    }
    rig.app.card.text = c.card_text;
    const size_t before = rig.shell.calls().size();
    auto app = std::make_shared<commands::AppContext>();
    app->state.manage<commands::WindowServices>(make_window_services(rig.app));

    // Asked from a thread of its own, as the dispatcher's threads ask.
    std::optional<commands::testing::Answer> answer;
    std::thread([&] { answer = commands::testing::invoke(dispatcher, app, c.command, c.args); }).join();
    ASSERT_TRUE(answer->ok) << where << ": " << answer->error();
    EXPECT_EQ(answer->value.dump(), c.answer) << where;
    // Nothing touches a window off the main thread.
    EXPECT_EQ(rig.shell.calls().size(), before) << where;
    rig.shell.drain();
    const auto calls = rig.shell.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), c.shell_calls)
        << where;
    EXPECT_EQ(rig.app.overlay.dragging.load(), c.dragging) << where;
  }
}

TEST(DesktopWindowServices, ClosedCardIsHidden) {
  windows::testing::WindowRig rig;
  shell::WindowSpec spec;
  spec.label = kCardLabel;
  spec.visible = true;
  ASSERT_TRUE(rig.shell.create_window(spec).ok());
  ASSERT_TRUE(rig.shell.show(kCardLabel).ok());
  auto services = make_window_services(rig.app);
  services->close_dictation_card();
  rig.shell.drain();
  EXPECT_EQ(rig.shell.is_visible(kCardLabel), std::optional<bool>(false));
}

TEST(ShellNotetakerWindows, LiveNotesPanelStandsClearOfTheWidgetsLastEdge) {
  struct Case {
    std::optional<notetaker::WidgetPosition> widget;  // shown before the panel
    double x;
  };
  // Work area 1440 x 875 from y 25: the panel is 360 wide, 12 from the top and the bottom, and
  // 42 from the right beside a widget on the right edge (the notetaker's default), else 12.
  const Case cases[] = {
      {std::nullopt, 1038},
      {notetaker::WidgetPosition::Right, 1038},
      {notetaker::WidgetPosition::Left, 1068},
      {notetaker::WidgetPosition::Bottom, 1068},
  };
  for (const auto& c : cases) {
    const std::string where = c.widget ? std::string(notetaker::widget_position_name(*c.widget)) : "no widget";
    windows::testing::WindowRig rig;
    ShellNotetakerWindows notetaker_windows(rig.app, {});
    if (c.widget) notetaker_windows.show_widget(*c.widget, 0.5, 84, 26);
    notetaker_windows.show_live_notes_panel();
    rig.shell.drain();
    EXPECT_EQ(rig.shell.is_visible(windows::kPanelLabel), std::optional<bool>(true)) << where;
    const auto frame = rig.shell.geometry(windows::kPanelLabel);
    ASSERT_TRUE(frame) << where;
    EXPECT_EQ(frame->x_px, c.x) << where;
    EXPECT_EQ(frame->y_px, 37) << where;
    EXPECT_EQ(frame->inner_width_px, 360) << where;
    EXPECT_EQ(frame->inner_height_px, 851) << where;
    // Shown again, the panel keeps its place.
    notetaker_windows.show_live_notes_panel();
    rig.shell.drain();
    EXPECT_EQ(rig.shell.geometry(windows::kPanelLabel)->x_px, c.x) << where;
  }
}

}  // namespace
}  // namespace velto::desktop
