// The dictation card and overlay commands, called as the pages call them, reach the desktop's
// card and overlay windows on the main thread.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "commands/async_runtime.h"
#include "commands/table/command_table.h"
#include "commands/test_invoke.h"
#include "edge_dock/edge_dock.h"
#include "lib/desktop_notetaker.h"
#include "lib/desktop_windows.h"
#include "notetaker/core/testing/notetaker_fixture.h"
#include "notetaker/core/widget_geometry.h"
#include "support/temp_dir.h"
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

// The widget appears as a floating panel at its docked spot over the work area (1440 x 875 from
// y 25), 4 points in, and leaves with the recording.
TEST(ShellNotetakerWindows, WidgetIsAFloatingPanelDockedAtItsSpot) {
  using notetaker::WidgetPosition;
  struct Case {
    WidgetPosition position;
    double offset, width, height;
    double x, y;
  };
  const Case cases[] = {
      {WidgetPosition::Right, 0.5, 26, 76, 1410, 424.5},
      {WidgetPosition::Left, 0, 26, 76, 4, 29},
      {WidgetPosition::Top, 1, 84, 26, 1352, 29},
      {WidgetPosition::Bottom, 0.25, 160, 26, 322, 870},
  };
  for (const auto& c : cases) {
    const std::string where = std::string(notetaker::widget_position_name(c.position)) + " " + std::to_string(c.offset);
    windows::testing::WindowRig rig;
    ShellNotetakerWindows notetaker_windows(rig.app, {});
    notetaker_windows.show_widget(c.position, c.offset, c.width, c.height);
    // Posted, never done on the caller's thread.
    EXPECT_FALSE(rig.shell.has_window(windows::kWidgetLabel)) << where;
    rig.shell.drain();
    ASSERT_TRUE(rig.shell.has_window(windows::kWidgetLabel)) << where;
    const auto window = rig.shell.window(windows::kWidgetLabel);
    ASSERT_TRUE(window) << where;
    const shell::WindowSpec* spec = &window->spec;
    EXPECT_EQ(spec->page, "src/notetaker/widget.html") << where;
    EXPECT_TRUE(spec->floating && spec->skip_taskbar && spec->always_on_top && !spec->focusable) << where;
    EXPECT_EQ(rig.shell.is_visible(windows::kWidgetLabel), std::optional<bool>(true)) << where;
    const auto g = rig.shell.geometry(windows::kWidgetLabel);
    ASSERT_TRUE(g) << where;
    EXPECT_EQ(g->x_px, c.x) << where;
    EXPECT_EQ(g->y_px, c.y) << where;
    EXPECT_EQ(g->inner_width_px, c.width) << where;
    EXPECT_EQ(g->inner_height_px, c.height) << where;
    EXPECT_TRUE(rig.app.has_handler(windows::kWidgetLabel)) << where;

    notetaker_windows.hide_widget();
    rig.shell.drain();
    EXPECT_EQ(rig.shell.is_visible(windows::kWidgetLabel), std::optional<bool>(false)) << where;
  }
}

// A running notetaker whose widget stands on the right edge at the middle, collapsed.
struct WidgetOnTheRight {
  notetaker::testing::NotetakerRig nrig;
  std::shared_ptr<notetaker::Notetaker> n = nrig.open();
  windows::testing::WindowRig rig;
  std::shared_ptr<NotetakerWindowLink> link = std::make_shared<NotetakerWindowLink>();
  ShellNotetakerWindows notetaker_windows{rig.app, {}};

  WidgetOnTheRight() {
    rig.app.notetaker = link;
    link->attach(n);
    notetaker_windows.show_widget(notetaker::WidgetPosition::Right, 0.5, 26, 76);
    rig.shell.drain();
  }
};

// A drag of the widget ends in one snap: docked on the nearest edge, the spot saved over the
// settings as they are then, and every window told to read them again.
TEST(NotetakerWindowLink, DraggedWidgetSnapsToTheNearestEdgeAndTheSpotIsSaved) {
  struct Case {
    double drop_x, drop_y;  // where the drag leaves the 26 x 76 widget
    notetaker::WidgetPosition position;
    double offset;
    double x, y;  // where it lands
  };
  // Centre (700, 60): 35 from the top, the nearest edge; offset (700 - 42 - 4) / (1440 - 92).
  // Centre (60, 500): 60 from the left; offset (475 - 38 - 4) / (875 - 84).
  const Case cases[] = {
      {687, 22, notetaker::WidgetPosition::Top, 654.0 / 1348, 4 + 654.0, 29},
      {47, 462, notetaker::WidgetPosition::Left, 433.0 / 791, 4, 29 + 433.0},
  };
  for (const auto& c : cases) {
    const std::string where = std::string(notetaker::widget_position_name(c.position));
    WidgetOnTheRight w;
    ASSERT_TRUE(w.n) << where;
    auto& [nrig, n, rig, link, notetaker_windows] = w;

    // The settings page saved while the widget was being dragged: that save stays.
    auto changed = n->settings();
    changed.keep_audio = true;
    ASSERT_TRUE(n->save_settings(changed).ok()) << where;

    // The user's drag: a few moves, then the widget rests where the drag left it.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(rig.shell.set_position(windows::kWidgetLabel, c.drop_x + 2 - i, c.drop_y).ok());
      rig.app.on_window_event(windows::kWidgetLabel, shell::WindowEvent::Moved);
      rig.advance(std::chrono::milliseconds(100));
      rig.shell.drain();
    }
    ASSERT_TRUE(rig.shell.set_position(windows::kWidgetLabel, c.drop_x, c.drop_y).ok());
    rig.app.on_window_event(windows::kWidgetLabel, shell::WindowEvent::Moved);
    // The pointer leaves the widget it let go of: the page shrinks it before the snap. It keeps
    // the spot the drag left it on.
    notetaker_windows.place_widget(notetaker::WidgetPosition::Right, 0.5, 26, 76);
    rig.shell.drain();
    const auto dropped = rig.shell.geometry(windows::kWidgetLabel);
    ASSERT_TRUE(dropped) << where;
    EXPECT_EQ(dropped->x_px, c.drop_x) << where << ": the shrink undid the drag";
    EXPECT_EQ(dropped->y_px, c.drop_y) << where;
    rig.advance(std::chrono::milliseconds(240));
    rig.shell.drain();
    EXPECT_TRUE(rig.payloads("notetaker-settings-changed").empty()) << where << ": snapped before the drag rested";
    for (int i = 0; i < 4; ++i) {
      rig.advance(std::chrono::milliseconds(120));
      rig.shell.drain();
    }

    const auto g = rig.shell.geometry(windows::kWidgetLabel);
    ASSERT_TRUE(g) << where;
    EXPECT_DOUBLE_EQ(g->x_px, c.x) << where;
    EXPECT_DOUBLE_EQ(g->y_px, c.y) << where;
    const auto size = notetaker::widget_size(c.position, false);
    EXPECT_EQ(g->inner_width_px, size.width) << where;
    EXPECT_EQ(g->inner_height_px, size.height) << where;
    EXPECT_EQ(rig.payloads("notetaker-settings-changed"), std::vector<nlohmann::json>{nullptr}) << where;

    const auto stored = notetaker::parse_notetaker_settings(
        testing_support::read_file(n->notetaker_dir() / notetaker::kNotetakerSettingsFile));
    ASSERT_TRUE(stored.ok()) << where << ": " << stored.error();
    EXPECT_EQ(stored->widget_position, c.position) << where;
    EXPECT_DOUBLE_EQ(stored->widget_offset, c.offset) << where;
    EXPECT_TRUE(stored->keep_audio) << where;
    EXPECT_EQ(*stored, n->settings()) << where;
    // The dictation overlay keeps clear of the widget's new spot.
    EXPECT_EQ(link->widget_settings().position,
              c.position == notetaker::WidgetPosition::Top ? windows::WidgetEdge::Top : windows::WidgetEdge::Left)
        << where;

    // Already docked there: a nudge of a point snaps nothing and saves nothing.
    ASSERT_TRUE(rig.shell.set_position(windows::kWidgetLabel, c.x + 1, c.y).ok());
    rig.app.on_window_event(windows::kWidgetLabel, shell::WindowEvent::Moved);
    for (int i = 0; i < 5; ++i) {
      rig.advance(std::chrono::milliseconds(120));
      rig.shell.drain();
    }
    EXPECT_EQ(rig.payloads("notetaker-settings-changed").size(), 1u) << where;
  }
}

// The program's own placements (the widget growing under the pointer and shrinking again on its
// edge) are no drag: they snap nothing, and the next placement is not held back for a snap.
TEST(NotetakerWindowLink, TheProgramsOwnPlacementsAreNoDrag) {
  WidgetOnTheRight w;
  ASSERT_TRUE(w.n);
  auto& [nrig, n, rig, link, notetaker_windows] = w;
  const auto rest = rig.shell.geometry(windows::kWidgetLabel);
  ASSERT_TRUE(rest);
  for (const double height : {140.0, 76.0}) {
    notetaker_windows.place_widget(notetaker::WidgetPosition::Right, 0.5, 26, height);
    rig.shell.drain();
    rig.app.on_window_event(windows::kWidgetLabel, shell::WindowEvent::Moved);
    const auto g = rig.shell.geometry(windows::kWidgetLabel);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->inner_height_px, height);
    EXPECT_DOUBLE_EQ(g->y_px + height / 2, rest->y_px + 38) << "not centred on its spot at height " << height;
    EXPECT_FALSE(edge_dock::dock_move_pending(link->widget_watch())) << "a watcher waits after the program's move";
  }
  rig.advance(std::chrono::seconds(1));
  rig.shell.drain();
  EXPECT_TRUE(rig.payloads("notetaker-settings-changed").empty());
  EXPECT_EQ(n->settings().widget_offset, 0.5);
}

TEST(NotetakerWindowLink, WithoutANotetakerItAnswersTheDefaultsAndSnapsNothing) {
  windows::testing::WindowRig rig;
  auto link = std::make_shared<NotetakerWindowLink>();
  rig.app.notetaker = link;
  EXPECT_FALSE(link->panel_frame_path());
  EXPECT_EQ(link->widget_settings().position, windows::NotetakerWindows::WidgetSettings{}.position);
  ShellNotetakerWindows notetaker_windows(rig.app, {});
  notetaker_windows.show_widget(notetaker::WidgetPosition::Right, 0.5, 26, 76);
  rig.shell.drain();
  link->widget_snap(rig.app);
  EXPECT_TRUE(rig.payloads("notetaker-settings-changed").empty());

  notetaker::testing::NotetakerRig nrig;
  auto n = nrig.open();
  ASSERT_TRUE(n);
  link->attach(n);
  EXPECT_EQ(link->panel_frame_path(), n->notetaker_dir() / "panel_window.json");
  n.reset();
  nrig.service.reset();
}

}  // namespace
}  // namespace velto::desktop
