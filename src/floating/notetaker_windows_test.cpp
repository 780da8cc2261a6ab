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
      {{0, 0, 500, 300}, WidgetEdge::Top, {500 - 12 - 360, 12, 360, 320}},
      {{0, 0, 200, 800}, WidgetEdge::Left, {200 - 12 - 240, 12, 240, 776}},
  };
  for (const auto& c : cases) EXPECT_EQ(fallback_panel_frame(c.area, c.edge), c.frame) << c.area.width;
}

// A main window in the way: the panel stands beside it, narrower where it must be, and where
// there is no room beside it at the screen's right edge, never over the window's sidebar.
TEST(LiveNotesPanel, FallbackFrameKeepsClearOfTheMainWindow) {
  const shell::Rect wide{0, 25, 1440, 875}, small{0, 0, 1024, 768}, large{0, 0, 1600, 1000};
  struct Case {
    const char* name;
    shell::Rect area;
    shell::Rect main;
    PanelFrame frame;
  } cases[] = {
      {"out of the way", wide, {100, 100, 680, 570}, {1038, 37, 360, 851}},
      {"room on its left", wide, {400, 100, 680, 570}, {28, 37, 360, 851}},
      {"narrower on its left", wide, {336, 100, 900, 700}, {12, 37, 312, 851}},
      {"narrower on its right", wide, {60, 100, 1000, 700}, {1072, 37, 326, 851}},
      {"no room beside it", small, {172, 99, 680, 570}, {622, 12, 360, 744}},
      // The main window a first start gives a 1600 by 1000 screen, framed by the window manager.
      {"no room beside it on a large screen", large, {200, 90, 1202, 845}, {1198, 12, 360, 976}},
      {"a maximised window", wide, {0, 25, 1440, 875}, {1038, 37, 360, 851}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fallback_panel_frame(c.area, WidgetEdge::Right, c.main), c.frame) << c.name;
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
    // Hidden and shown again: no new placement.
    ASSERT_TRUE(r.shell.hide("notetaker_panel").ok());
    ASSERT_TRUE(r.shell.set_position("notetaker_panel", 7, 8).ok());
    show_live_notes_panel(r.app, WidgetEdge::Right);
    w = r.shell.window("notetaker_panel");
    EXPECT_TRUE(w->visible);
    EXPECT_EQ(w->x, 7);
  }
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
