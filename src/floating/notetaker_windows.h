#pragma once
// The notetaker's live-notes panel (created, placed where the user left it or beside the widget,
// shown, its frame remembered) and the hover watcher that tells the widget's page when the mouse
// is over it.

#include <filesystem>
#include <optional>
#include <string>

#include "windows/window_app.h"

namespace velto::floating {

inline constexpr std::chrono::milliseconds kHoverPoll{120};

// The panel's remembered frame in logical points: outer top-left, inner size.
struct PanelFrame {
  double x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const PanelFrame&, const PanelFrame&) = default;
};

// An object with the numbers x, y, w and h (each exactly once, in any order, other keys
// ignored) or an array of exactly four numbers; anything else, trailing text included, is
// unreadable.
std::optional<PanelFrame> parse_panel_frame(const std::string& text);
// {"x":…,"y":…,"w":…,"h":…}
std::string panel_frame_json(const PanelFrame& frame);

// The main window as the panel's placement sees it: its outer frame in points, how much its
// frame adds to its page (title bar and borders), and the narrowest page it may be given.
struct MainWindowFrame {
  shell::Rect outer;
  double decoration_w = 0, decoration_h = 0;
  double min_inner_width = 680;
};

// Where a new panel goes, and where the main window goes when it has to make room.
struct PanelPlacement {
  PanelFrame panel;
  std::optional<shell::Rect> main;  // the main window's new outer frame; none: it stays
  friend bool operator==(const PanelPlacement&, const PanelPlacement&) = default;
};

// The place of a new panel without a usable remembered frame: at the right of the work area
// (clear of a widget docked on the right edge), 12 points from its top and, with its frame
// (`decoration_h`: the main window's title bar, which the panel gets too), from its bottom, and
// never taller than the work area. With the main window in the way, the panel goes beside it: on
// its left where the work area has room for the whole panel, else narrower (never under the
// panel's smallest width) on the side with more room; with no room beside it, the main window
// moves left to make room, and narrows (never under its smallest width) when moving is not
// enough. Only when neither fits (a maximised window, a screen too small for both) does the
// panel stand over the window, over its left side at its narrowest, the window moving to the
// right of the work area unless maximised: the page's actions and the recording's Stop, which it
// keeps at its right, stay in view.
PanelPlacement place_live_notes_panel(const shell::Rect& area, windows::WidgetEdge widget_edge,
                                      const std::optional<MainWindowFrame>& main = std::nullopt,
                                      double decoration_h = 0);

// A remembered frame kept within the work area it stands on: never taller or wider than the area
// (its frame's `decoration_h` counted), and moved in where it would run off it.
PanelFrame fit_panel_frame(const PanelFrame& frame, const shell::Rect& area, double decoration_h);

// Whether a remembered frame may be used: large enough, and its title area on some monitor.
bool panel_frame_usable(const PanelFrame& frame, const std::vector<shell::MonitorInfo>& monitors);

// Creates the panel on first use (placed from the remembered frame or the fallback, its moves
// and resizes remembered), then shows it. Main thread.
void show_live_notes_panel(windows::WindowApp& app, windows::WidgetEdge widget_edge);

// The popup "notetaker_popup" (420 x 64 points), created on first use, at the bottom-right of
// the main window's work area 16 points in, then shown. Main thread.
void show_notetaker_popup(windows::WindowApp& app);

// Writes the panel's frame to the notetaker's "panel_window.json". Main thread.
void save_panel_frame(windows::WindowApp& app);

// Starts the widget's hover watcher, once per process: every 120 ms it compares the mouse with
// the visible widget and sends "widget-hover" (true or false) to it when that changes. Main
// thread.
void start_widget_hover_watch(windows::WindowApp& app);

// After a drag of the widget: the watcher's next look sends the hover state even if unchanged,
// since the page may have taken a stale pointer-enter during the drag. Main thread.
void resend_widget_hover(windows::WindowApp& app);

}  // namespace velto::floating
