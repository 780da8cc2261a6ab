#include "floating/notetaker_windows.h"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>

#include "support/temp_dir.h"
#include "windows/testing/window_rig.h"

namespace velto::floating {

// Failures name the frame's numbers.
void PrintTo(const PanelFrame& f, std::ostream* out) {
  *out << "{" << f.x << ", " << f.y << ", " << f.w << ", " << f.h << "}";
}

void PrintTo(const PanelPlacement& p, std::ostream* out) {
  PrintTo(p.panel, out);
  if (p.main)
    *out << " main {" << p.main->x << ", " << p.main->y << ", " << p.main->width << ", " << p.main->height << "}";
}

namespace {

using namespace std::chrono_literals;
using windows::WidgetEdge;
using windows::testing::monitor_at;
using windows::testing::WindowRig;

TEST(LiveNotesPanel, FrameFileForms) {
  struct Case {
    const char* text;
    std::optional<PanelFrame> frame;
  } cases[] = {
      {R"({"x": 100, "y": 50, "w": 320, "h": 700})", PanelFrame{100, 50, 320, 700}},
      {R"({"h": 700, "w": 320.5, "extra": true, "y": 50, "x": -10})", PanelFrame{-10, 50, 320.5, 700}},
      {"[100, 50, 320, 700]", PanelFrame{100, 50, 320, 700}},
      {"  [100, 50, 320, 700]\n ", PanelFrame{100, 50, 320, 700}},
      {"[100, 50, 320]", std::nullopt},
      {"[100, 50, 320, 700, 1]", std::nullopt},
      {R"([100, "50", 320, 700])", std::nullopt},
      {R"({"x": 100, "y": 50, "w": 320})", std::nullopt},
      {R"({"x": 100, "x": 101, "y": 50, "w": 320, "h": 700})", std::nullopt},
      {R"({"x": 100, "y": 50, "w": 320, "h": null})", std::nullopt},
      {R"({"x": 100, "y": 50, "w": 320, "h": 700} x)", std::nullopt},
      {"", std::nullopt},
      {"42", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_panel_frame(c.text), c.frame) << c.text;
  const PanelFrame f{1.5, 2, 300, 400};
  EXPECT_EQ(panel_frame_json(f), R"({"x":1.5,"y":2.0,"w":300.0,"h":400.0})");
  EXPECT_EQ(parse_panel_frame(panel_frame_json(f)), f);
}

TEST(LiveNotesPanel, FallbackFrame) {
  struct Case {
    shell::Rect area;
    WidgetEdge edge;
    PanelFrame frame;
  } cases[] = {
      {{0, 25, 1440, 875}, WidgetEdge::Right, {1038, 37, 360, 851}},
      {{0, 25, 1440, 875}, WidgetEdge::Bottom, {1068, 37, 360, 851}},
      // Never taller than the work area, whatever the panel's smallest height.
      {{0, 0, 500, 300}, WidgetEdge::Top, {500 - 12 - 360, 0, 360, 300}},
      {{0, 0, 200, 800}, WidgetEdge::Left, {200 - 12 - 240, 12, 240, 776}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_live_notes_panel(c.area, c.edge).panel, c.frame) << c.area.width;
  // The window manager's title bar counts: the framed panel ends 12 points above the bottom.
  const PanelFrame framed = place_live_notes_panel({0, 0, 1600, 1000}, WidgetEdge::Right, std::nullopt, 21).panel;
  EXPECT_EQ(framed, (PanelFrame{1198, 12, 360, 1000 - 24 - 21}));
}

// A main window in the way: the panel stands beside it, narrower where it must be; where there
// is no room beside it the window moves left, narrowing where moving is not enough, and only a
// maximised window, or a screen too small for both, has the panel over the window: over its left
// side, so that the Stop at the right of its recording banner stays in view.
TEST(LiveNotesPanel, PlacementKeepsClearOfTheMainWindow) {
  const shell::Rect wide{0, 25, 1440, 875}, small{0, 0, 1024, 768}, large{0, 0, 1600, 1000}, tiny{0, 0, 800, 600},
      huge{0, 0, 2560, 1440};
  struct Case {
    const char* name;
    shell::Rect area;
    MainWindowFrame main;
    PanelPlacement placed;
  } cases[] = {
      {"out of the way", wide, {{100, 100, 680, 570}}, {{1038, 37, 360, 851}, std::nullopt}},
      {"room on its left", wide, {{400, 100, 680, 570}}, {{28, 37, 360, 851}, std::nullopt}},
      {"narrower on its left", wide, {{336, 100, 900, 700}}, {{12, 37, 312, 851}, std::nullopt}},
      {"narrower on its right", wide, {{60, 100, 1000, 700}}, {{1072, 37, 326, 851}, std::nullopt}},
      // The smallest window, centred: it moves left, against the narrowest panel.
      {"no room beside it", small, {{172, 99, 680, 570}}, {{682, 12, 300, 744}, shell::Rect{2, 99, 680, 570}}},
      // The main window a first start gives a 1600 by 1000 screen, framed by the window manager
      // (a 21-point title bar, a border of 1): it moves to the left edge and gives up 18 points.
      {"no room beside it on a large screen",
       large,
       {{200, 90, 1202, 845}, 2, 21},
       {{1196, 12, 360, 955}, shell::Rect{0, 90, 1184, 845}}},
      {"moving is enough", large, {{300, 90, 1000, 845}}, {{1198, 12, 360, 976}, shell::Rect{186, 90, 1000, 845}}},
      // The first start's window on a 2560 by 1440 screen leaves the panel its place at the right.
      {"a first start on a large screen", huge, {{680, 310, 1202, 845}, 2, 25}, {{2156, 12, 360, 1391}, std::nullopt}},
      {"a maximised window", wide, {{0, 25, 1440, 875}}, {{12, 37, 300, 851}, std::nullopt}},
      // The smallest window on an 800 by 600 screen, framed: it goes to the right edge, the
      // panel over its left side.
      {"a screen too small for both",
       tiny,
       {{59, 5, 682, 595}, 2, 25},
       {{12, 12, 300, 551}, shell::Rect{118, 5, 682, 595}}},
      {"a screen too small for both, the window at its right",
       tiny,
       {{118, 5, 682, 595}, 2, 25},
       {{12, 12, 300, 551}, std::nullopt}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(place_live_notes_panel(c.area, WidgetEdge::Right, c.main, c.main.decoration_h), c.placed) << c.name;
  // Over the window's left side, the panel keeps clear of a widget docked on the left edge.
  EXPECT_EQ(place_live_notes_panel(tiny, WidgetEdge::Left, MainWindowFrame{{59, 5, 682, 595}, 2, 25}, 25).panel,
            (PanelFrame{42, 12, 300, 551}));
}

// A remembered frame stays on its work area: no taller than it, moved in where it ran off.
TEST(LiveNotesPanel, RememberedFramesFitTheWorkArea) {
  const shell::Rect area{0, 25, 1440, 875};
  struct Case {
    PanelFrame saved;
    double decoration_h;
    PanelFrame fitted;
  } cases[] = {
      {{600, 100, 360, 600}, 0, {600, 100, 360, 600}},
      {{600, 100, 360, 975}, 0, {600, 25, 360, 875}},
      {{600, 100, 360, 975}, 20, {600, 25, 360, 855}},
      {{1300, 500, 360, 600}, 20, {1080, 280, 360, 600}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_panel_frame(c.saved, area, c.decoration_h), c.fitted) << c.saved.h;
}

TEST(LiveNotesPanel, SavedFramesAreUsedOnlyWhenLargeAndOnScreen) {
  const std::vector<shell::MonitorInfo> monitors = {monitor_at(0, 0, 1440, 900), monitor_at(1440, 0, 1280, 800, {}, 2)};
  struct Case {
    PanelFrame frame;
    bool usable;
  } cases[] = {
      {{100, 50, 299, 800}, false},   {{100, 50, 300, 360}, true},    {{100, 50, 300, 359}, false},
      {{1399, 879, 300, 400}, true},
      // (1440, 900): right of the first monitor, below the second one (which is 800 high).
      {{1400, 880, 300, 400}, false}, {{1400, 20, 300, 400}, true},   {{3000, 50, 300, 400}, false},
      {{-41, 0, 300, 400}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(panel_frame_usable(c.frame, monitors), c.usable) << c.frame.x << "," << c.frame.y;
}

class PanelNotetaker final : public windows::NotetakerWindows {
 public:
  std::optional<std::filesystem::path> path;
  windows::DockWatch watch;
  WidgetSettings widget_settings() override { return {}; }
  std::optional<std::filesystem::path> panel_frame_path() override { return path; }
  windows::DockWatch& widget_watch() override { return watch; }
  void widget_snap(windows::WindowApp&) override {}
};

TEST(LiveNotesPanel, FirstShowPlacesTheSecondOnlyShows) {
  testing_support::TempDir dir;
  struct Case {
    const char* file;  // nullptr: no file
    PanelFrame expect;
  } cases[] = {
      {nullptr, {1068, 37, 360, 851}},
      {R"({"x": 100, "y": 50, "w": 300, "h": 360})", {100, 50, 300, 360}},
      {R"({"x": 100, "y": 50, "w": 299, "h": 800})", {1068, 37, 360, 851}},
      {R"({"x": 5000, "y": 50, "w": 400, "h": 800})", {1068, 37, 360, 851}},
      {"not json", {1068, 37, 360, 851}},
      // Taller than the work area: it is fitted in.
      {R"({"x": 100, "y": 50, "w": 300, "h": 2000})", {100, 25, 300, 875}},
  };
  for (const auto& c : cases) {
    WindowRig r;
    auto notetaker = std::make_shared<PanelNotetaker>();
    notetaker->path = dir.path() / "panel_window.json";
    std::filesystem::remove(*notetaker->path);
    if (c.file) std::ofstream(*notetaker->path) << c.file;
    r.app.notetaker = notetaker;
    show_live_notes_panel(r.app, WidgetEdge::Bottom);
    auto w = r.shell.window("notetaker_panel");
    ASSERT_TRUE(w);
    EXPECT_EQ((PanelFrame{w->x, w->y, w->spec.width, w->spec.height}), c.expect) << (c.file ? c.file : "(none)");
    EXPECT_TRUE(w->visible);
    EXPECT_EQ(w->spec.title, "Live notes");
    EXPECT_TRUE(w->spec.page_tooltips);
    EXPECT_EQ(w->spec.page, "src/notetaker/panel.html");
    EXPECT_EQ(w->spec.min_width, 300);
    EXPECT_EQ(w->spec.min_height, 360);
    EXPECT_TRUE(w->spec.within_work_area);
    EXPECT_EQ(w->spec.work_area_margin, 12);
    // Hidden and shown again: no new placement.
    ASSERT_TRUE(r.shell.hide("notetaker_panel").ok());
    ASSERT_TRUE(r.shell.set_position("notetaker_panel", 7, 8).ok());
    show_live_notes_panel(r.app, WidgetEdge::Right);
    w = r.shell.window("notetaker_panel");
    EXPECT_TRUE(w->visible);
    EXPECT_EQ(w->x, 7);
  }
}

// The main window in the middle of the screen, as a first start puts it: the panel's first
// show moves it left to make room and leaves every other window alone.
TEST(LiveNotesPanel, TheFirstShowMovesTheMainWindowOutOfTheWay) {
  WindowRig r;
  r.shell.screens = {monitor_at(0, 0, 1600, 1000)};
  shell::WindowSpec main;
  main.label = "main";
  main.width = 1200;
  main.height = 820;
  ASSERT_TRUE(r.shell.create_window(main).ok());
  ASSERT_TRUE(r.shell.set_position("main", 200, 90).ok());
  ASSERT_TRUE(r.shell.show("main").ok());
  show_live_notes_panel(r.app, WidgetEdge::Right);
  const auto panel = r.shell.window("notetaker_panel");
  const auto moved = r.shell.window("main");
  ASSERT_TRUE(panel && moved);
  EXPECT_EQ((PanelFrame{panel->x, panel->y, panel->spec.width, panel->spec.height}), (PanelFrame{1198, 12, 360, 976}));
  EXPECT_EQ((shell::Rect{moved->x, moved->y, moved->spec.width, moved->spec.height}), (shell::Rect{0, 90, 1186, 820}));
  EXPECT_LE(moved->x + moved->spec.width, panel->x);
}

TEST(LiveNotesPanel, ThePanelRemembersWhereTheUserLeftIt) {
  testing_support::TempDir dir;
  WindowRig r;
  auto notetaker = std::make_shared<PanelNotetaker>();
  notetaker->path = dir.path() / "notetaker" / "panel_window.json";
  r.app.notetaker = notetaker;
  show_live_notes_panel(r.app, WidgetEdge::Bottom);
  // The user resizes and moves it; the frame is written once, after they stop.
  ASSERT_TRUE(r.shell.set_inner_size("notetaker_panel", 400, 500).ok());
  r.app.on_window_event("notetaker_panel", shell::WindowEvent::Resized);
  r.advance(50ms);
  ASSERT_TRUE(r.shell.set_position("notetaker_panel", 200, 100).ok());
  r.app.on_window_event("notetaker_panel", shell::WindowEvent::Moved);
  r.advance(200ms);
  EXPECT_FALSE(std::filesystem::exists(*notetaker->path));
  r.advance(300ms);
  std::ifstream in(*notetaker->path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(parse_panel_frame(text), (PanelFrame{200, 100, 400, 500}));
}

TEST(WidgetHover, OneEventPerChange) {
  WindowRig r;
  shell::WindowSpec widget{.label = "notetaker_widget", .page = "src/notetaker/widget.html"};
  widget.x = 678;
  widget.y = 870;
  widget.width = 84;
  widget.height = 26;
  widget.visible = true;
  ASSERT_TRUE(r.shell.create_window(widget).ok());
  start_widget_hover_watch(r.app);
  start_widget_hover_watch(r.app);  // once per process
  struct Step {
    std::pair<double, double> cursor;
    bool visible;
  } steps[] = {
      {{10, 10}, true},  {{700, 880}, true}, {{701, 881}, true}, {{100, 100}, true},
      {{678, 870}, true}, {{678, 870}, false}, {{678, 870}, true}, {{762, 896}, true},
  };
  for (const auto& s : steps) {
    r.shell.cursor = s.cursor;
    ASSERT_TRUE((s.visible ? r.shell.show("notetaker_widget") : r.shell.hide("notetaker_widget")).ok());
    r.advance(120ms);
  }
  // In, out, in, (hidden: nothing), in again, out at the far corner (exclusive).
  EXPECT_EQ(r.payloads("widget-hover"), (std::vector<nlohmann::json>{true, false, true, true, false}));
  for (const auto& e : r.events.events()) EXPECT_EQ(e.target, "notetaker_widget");

  // After a drag the unchanged state is sent once more, then only changes again.
  resend_widget_hover(r.app);
  r.advance(120ms);
  r.advance(120ms);
  EXPECT_EQ(r.payloads("widget-hover"), (std::vector<nlohmann::json>{true, false, true, true, false, false}));
}

}  // namespace
}  // namespace velto::floating
