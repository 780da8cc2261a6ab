/*
 * Creates, places and shows the live notes panel and the notetaker popup, and watches whether the
 * pointer is over the widget. The panel takes its saved frame when that can be read and is still
 * on a monitor; otherwise place_live_notes_panel works out a place next to the main window and may
 * move or narrow that window. Window geometry comes from the shell in pixels and is divided by the
 * scale, because placement is done in points. Window events lead back to save_panel_frame, whose
 * file the next creation reads.
 */
#include "floating/notetaker_windows.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "edge_dock/edge_dock.h"
#include "floating/floating_panel.h"
#include "logging/log.h"
#include "utils/atomic_file.h"

namespace velto::floating {
namespace {

// Serves as the window's own minimum, as the lower limit in placement and as the test for saved
// frames, so the three agree.
constexpr double kMinWidth = 300, kMinHeight = 360;

shell::WindowSpec panel_spec(const std::optional<std::filesystem::path>& portable_dir) {
  shell::WindowSpec spec;
  spec.label = windows::kPanelLabel;
  spec.page = "src/notetaker/panel.html";
  spec.title = "Live notes";
  spec.width = 360;
  spec.height = 640;
  spec.min_width = kMinWidth;
  spec.min_height = kMinHeight;
  spec.maximizable = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.visible = false;
  spec.page_tooltips = true;
  // Placed from the main window's frame, a guess of its own: the shell makes sure of it.
  spec.within_work_area = true;
  spec.work_area_margin = 12;
  if (portable_dir) spec.data_directory = (*portable_dir / "webview").string();
  return spec;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status write_file_replacing(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  // An error here is dropped on purpose: the status of the write below is what the caller gets.
  std::filesystem::create_directories(path.parent_path(), ec);
  return write_file_atomically(path, text);
}

}  // namespace

// Accepts an array of four numbers in the order x, y, w, h, or an object with those keys. Other
// keys in the object are ignored.
std::optional<PanelFrame> parse_panel_frame(const std::string& text) {
  // Keys of the top-level object, counted: a repeated key makes the frame unreadable.
  std::map<std::string, int> seen;
  nlohmann::json doc;
  try {
    // The finished object holds one value per key and no longer shows a repeat, so keys are
    // counted while parsing. Depth 1 limits this to the top-level object, and returning true keeps
    // every element.
    doc = nlohmann::json::parse(text, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      if (depth == 1 && event == nlohmann::json::parse_event_t::key) ++seen[parsed.get<std::string>()];
      return true;
    });
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (doc.is_array()) {
    if (doc.size() != 4) return std::nullopt;
    for (const auto& v : doc)
      if (!v.is_number()) return std::nullopt;
    return PanelFrame{doc[0].get<double>(), doc[1].get<double>(), doc[2].get<double>(), doc[3].get<double>()};
  }
  if (!doc.is_object()) return std::nullopt;
  PanelFrame f;
  for (auto [key, field] : {std::pair{"x", &f.x}, std::pair{"y", &f.y}, std::pair{"w", &f.w}, std::pair{"h", &f.h}}) {
    // `seen` gives 0 for a missing key, so the count is tested first and doc[key] is read only for
    // keys that exist.
    if (seen[key] != 1 || !doc[key].is_number()) return std::nullopt;
    *field = doc[key].get<double>();
  }
  return f;
}

std::string panel_frame_json(const PanelFrame& f) {
  nlohmann::ordered_json j;
  j["x"] = f.x;
  j["y"] = f.y;
  j["w"] = f.w;
  j["h"] = f.h;
  return j.dump();
}

// Tries the least disturbing place first: at the right of the work area, then beside the main
// window, then with the window moved or narrowed, and last over the window's left side. The
// result's `main` is set only when the caller has to change the main window.
PanelPlacement place_live_notes_panel(const shell::Rect& a, windows::WidgetEdge widget_edge,
                                      const std::optional<MainWindowFrame>& main, double decoration_h) {
  const double right_margin = widget_edge == windows::WidgetEdge::Right ? 42 : 12;
  const double decoration_w = main ? main->decoration_w : 0;
  // The tallest page the work area holds with the panel's frame around it.
  const double room = a.height - decoration_h;
  // With 1000 points of height and a 28 point decoration, room is 972, the panel 948 and its top
  // 12 below the area's. With a room of 370 the 24 points of margin no longer fit: the panel gets
  // 360 and a top offset of 5.
  const double height = room - 24 >= kMinHeight ? room - 24 : std::min(kMinHeight, room);
  const double top = a.y + std::clamp((room - height) / 2, 0.0, 12.0);
  const auto at_right = [&](double width) {
    return PanelFrame{a.x + a.width - right_margin - width - decoration_w, top, width, height};
  };
  const PanelFrame full = at_right(std::min(std::max(a.width - right_margin - 12, 240.0), 360.0));
  if (!main) return {full, std::nullopt};
  const shell::Rect& m = main->outer;
  // The panel's decoration is added to its page size. The comparisons are strict, so frames that
  // merely touch do not overlap.
  const auto overlaps = [&](const PanelFrame& f) {
    return f.x < m.x + m.width && m.x < f.x + f.w + decoration_w && f.y < m.y + m.height &&
           m.y < f.y + f.h + decoration_h;
  };
  if (!overlaps(full)) return {full, std::nullopt};
  // Beside the window: on its left at full width, else narrower, down to the panel's smallest
  // width, on the side with more room.
  const double room_left = m.x - 12 - (a.x + 12) - decoration_w;
  const double room_right = (a.x + a.width - right_margin) - (m.x + m.width + 12) - decoration_w;
  // With the area starting at 0, the window at x 400 and no decoration, room_left is 376. The 360
  // wide panel then stands at 400 - 12 - 360 = 28.
  if (room_left >= full.w) return {PanelFrame{m.x - 12 - decoration_w - full.w, top, full.w, height}, std::nullopt};
  if (std::max(room_left, room_right) >= kMinWidth) {
    // For a window at x 344, room_left is 320, and if the right side has less, the panel becomes
    // 320 wide. Equal room goes to the left.
    const double w = std::min(full.w, std::max(room_left, room_right));
    return {PanelFrame{room_right > room_left ? m.x + m.width + 12 : m.x - 12 - decoration_w - w, top, w, height},
            std::nullopt};
  }
  // Where the panel has to stand over the window, it stands over its left side, at its
  // narrowest: the window's page keeps its actions, the recording's Stop among them, at its right.
  // The window moves to the right of the work area so that the panel covers as little of it as
  // it can; a maximised window keeps its place.
  const double left_margin = widget_edge == windows::WidgetEdge::Left ? 42 : 12;
  const auto over_left_side = [&]() -> PanelPlacement {
    const PanelFrame panel{a.x + left_margin, top, std::min(full.w, kMinWidth), height};
    if (m.width >= a.width && m.height >= a.height) return {panel, std::nullopt};
    shell::Rect moved = m;
    // Puts the window's right edge on the work area's, but never its left edge outside. If that is
    // where it already stands, no move is reported.
    moved.x = std::max(a.x, a.x + a.width - m.width);
    return {panel, moved.x != m.x ? std::optional<shell::Rect>(moved) : std::nullopt};
  };
  if (m.width >= a.width && m.height >= a.height) return over_left_side();
  // No room beside it: the window makes room, moving left and, when that is not enough,
  // narrowing down to its smallest width; the panel narrows too and the gap between them goes
  // before the panel stands over the window.
  const double narrowest = main->min_inner_width + decoration_w;
  // In an area 1000 wide with a right margin of 42 and no decoration, the full panel starts at
  // 598, so the window may reach to 586. A 700 wide window that may shrink to 500 moves to 0 and
  // becomes 586 wide. If its minimum were 600, the second try with the 300 wide panel would leave
  // it 646.
  for (const auto& [panel, gap] :
       {std::pair{full, 12.0}, std::pair{at_right(kMinWidth), 12.0}, std::pair{at_right(kMinWidth), 0.0}}) {
    const double limit = panel.x - gap;  // the window's right edge, at most
    shell::Rect moved = m;
    moved.x = std::max(a.x, limit - m.width);
    moved.width = std::min(m.width, limit - moved.x);
    // A window already narrower than its stated minimum only has to keep its present width.
    if (moved.width >= std::min(narrowest, m.width)) return {panel, moved};
  }
  return over_left_side();
}

// The size is limited first because the allowed positions depend on it. In an area 700 high with a
// 28 point decoration, a height of 800 becomes 672 and y can only be the area's top. The max
// around each upper bound keeps it from falling below the lower one, which std::clamp does not
// allow; a panel larger than the area is thus held at its top left.
PanelFrame fit_panel_frame(const PanelFrame& f, const shell::Rect& a, double decoration_h) {
  PanelFrame out = f;
  out.h = std::min(out.h, std::max(a.height - decoration_h, kMinHeight));
  out.w = std::min(out.w, std::max(a.width, kMinWidth));
  out.y = std::clamp(out.y, a.y, std::max(a.y, a.y + a.height - decoration_h - out.h));
  out.x = std::clamp(out.x, a.x, std::max(a.x, a.x + a.width - out.w));
  return out;
}

namespace {

// The main window's frame in points while it shows.
std::optional<MainWindowFrame> main_window_frame(windows::WindowApp& app) {
  // A visibility that cannot be read counts as hidden, and placement then goes on as if there were
  // no main window.
  if (!app.shell->has_window(windows::kMainLabel) || !app.shell->is_visible(windows::kMainLabel).value_or(false))
    return std::nullopt;
  auto g = app.shell->geometry(windows::kMainLabel);
  if (!g) return std::nullopt;
  const double s = g->scale > 0 ? g->scale : 1;
  // min_inner_width is not filled in here and keeps the default it has in MainWindowFrame.
  MainWindowFrame m;
  m.outer = {g->x_px / s, g->y_px / s, g->outer_width_px / s, g->outer_height_px / s};
  m.decoration_w = std::max(0.0, (g->outer_width_px - g->inner_width_px) / s);
  m.decoration_h = std::max(0.0, (g->outer_height_px - g->inner_height_px) / s);
  return m;
}

// The work area of the monitor that shows the point (x, y), in points.
std::optional<shell::Rect> work_area_at(windows::WindowApp& app, double x, double y) {
  for (const auto& m : app.shell->monitors()) {
    const double s = m.scale > 0 ? m.scale : 1;
    if (shell::Rect{m.x_px / s, m.y_px / s, m.width_px / s, m.height_px / s}.contains(x, y))
      return windows::logical_work_area(m);
  }
  return std::nullopt;
}

}  // namespace

bool panel_frame_usable(const PanelFrame& f, const std::vector<shell::MonitorInfo>& monitors) {
  if (f.w < kMinWidth || f.h < kMinHeight) return false;
  // Tests a point slightly inside the top left corner, not the whole frame. On a monitor starting
  // at 0, a frame at x -30 still passes because the point is at 10, while one at x -50 does not.
  const double px = f.x + 40, py = f.y + 20;
  for (const auto& m : monitors) {
    const double s = m.scale > 0 ? m.scale : 1;
    if (m.x_px / s <= px && px < (m.x_px + m.width_px) / s && m.y_px / s <= py && py < (m.y_px + m.height_px) / s)
      return true;
  }
  return false;
}

void show_live_notes_panel(windows::WindowApp& app, windows::WidgetEdge widget_edge) {
  // Loading, placing and attaching happen only when the window is created. A later call just shows
  // it where it is.
  if (!app.shell->has_window(windows::kPanelLabel)) {
    if (Status built = app.shell->create_window(panel_spec(app.portable_dir)); !built.ok()) {
      log::warn(kLogTarget, "Could not create {}: {}", windows::kPanelLabel, built.error());
      return;
    }
    std::optional<PanelFrame> frame;
    if (app.notetaker) {
      if (auto path = app.notetaker->panel_frame_path())
        if (auto text = read_file(*path)) frame = parse_panel_frame(*text);
    }
    if (frame && !panel_frame_usable(*frame, app.shell->monitors())) frame.reset();
    const auto main = main_window_frame(app);
    // The panel's frame is the window manager's, as the main window's is.
    const double decoration_h = main ? main->decoration_h : 0;
    if (frame) {
      // The same point that panel_frame_usable tested, so the frame is fitted to the monitor that
      // made it acceptable.
      if (auto area = work_area_at(app, frame->x + 40, frame->y + 20))
        frame = fit_panel_frame(*frame, *area, decoration_h);
    } else if (auto area = windows::window_monitor_or_main(app, windows::kWidgetLabel)) {
      const PanelPlacement placed = place_live_notes_panel(*area, widget_edge, main, decoration_h);
      frame = placed.panel;
      if (placed.main && main) {
        log::info(kLogTarget, "The main window makes room for the live notes panel");
        (void)app.shell->set_position(windows::kMainLabel, placed.main->x, placed.main->y);
        // The size is set only when the window has to narrow, and its height stays. set_inner_size
        // takes the size without decoration, so that is subtracted from the outer measures.
        if (placed.main->width < main->outer.width)
          (void)app.shell->set_inner_size(windows::kMainLabel, placed.main->width - main->decoration_w,
                                          main->outer.height - main->decoration_h);
      }
    }
    if (frame) {
      (void)app.shell->set_inner_size(windows::kPanelLabel, frame->w, frame->h);
      (void)app.shell->set_position(windows::kPanelLabel, frame->x, frame->y);
    }
    // Attached once per created window. The handler keeps a reference to `app`, which has to
    // outlive it.
    app.attach(windows::kPanelLabel, [&app](shell::WindowEvent e) {
      edge_dock::on_panel_window_event(app, e, [&app] { save_panel_frame(app); });
    });
  }
  (void)app.shell->show(windows::kPanelLabel);
}

void show_notetaker_popup(windows::WindowApp& app) {
  constexpr double kWidth = 420, kHeight = 64, kInset = 16;
  if (!app.shell->has_window(windows::kPopupLabel)) {
    shell::WindowSpec spec;
    spec.label = windows::kPopupLabel;
    spec.page = "src/notetaker/popup.html";
    spec.title = "Velto";
    spec.width = kWidth;
    spec.height = kHeight;
    spec.resizable = false;
    spec.maximizable = false;
    spec.decorations = false;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    spec.visible = false;
    if (app.portable_dir) spec.data_directory = (*app.portable_dir / "webview").string();
    if (Status built = app.shell->create_window(spec); !built.ok()) {
      log::warn(kLogTarget, "Could not create {}: {}", windows::kPopupLabel, built.error());
      return;
    }
  }
  // Placed again on every call, since the main window may have changed monitors. In a 1440 by 900
  // area at the origin the popup stands at (1004, 820). Without an area it is shown where it is.
  if (auto area = windows::window_monitor_or_main(app, "main"))
    (void)app.shell->set_position(windows::kPopupLabel, area->x + area->width - kWidth - kInset,
                                  area->y + area->height - kHeight - kInset);
  (void)app.shell->show(windows::kPopupLabel);
  log::debug(kLogTarget, "Notetaker popup shown");
}

void save_panel_frame(windows::WindowApp& app) {
  if (!app.notetaker || !app.shell->has_window(windows::kPanelLabel)) return;
  const auto path = app.notetaker->panel_frame_path();
  const auto g = app.shell->geometry(windows::kPanelLabel);
  if (!path || !g || !(g->scale > 0)) return;
  // Stores the outer position with the inner size, the same pair that show_live_notes_panel gives
  // to set_position and set_inner_size, so a restored panel does not grow by its decoration.
  const PanelFrame f{g->x_px / g->scale, g->y_px / g->scale, g->inner_width_px / g->scale, g->inner_height_px / g->scale};
  if (Status written = write_file_replacing(*path, panel_frame_json(f)); !written.ok())
    log::warn("nodra_app_lib::notetaker", "Notetaker: could not remember the live notes window: {}", written.error());
}

namespace {

void hover_tick(windows::WindowApp& app) {
  app.shell->run_after(kHoverPoll, [&app] {
    // The next tick is scheduled before anything else, so the early returns below cannot end the
    // polling.
    hover_tick(app);
    if (!app.shell->has_window(windows::kWidgetLabel)) return;
    if (!app.shell->is_visible(windows::kWidgetLabel).value_or(false)) {
      // Forgotten without an event while the widget is hidden, so a pointer already over it when
      // it shows again counts as a change and is sent.
      app.widget_hovered = false;
      return;
    }
    const auto cursor = app.shell->cursor_position();
    const auto g = app.shell->geometry(windows::kWidgetLabel);
    if (!cursor || !g) return;
    // The cursor is in points and the geometry in pixels, so the cursor is scaled up by the
    // widget's scale before comparing.
    const double cx = cursor->first * g->scale, cy = cursor->second * g->scale;
    const bool hovered = g->x_px <= cx && cx < g->x_px + g->outer_width_px && g->y_px <= cy &&
                         cy < g->y_px + g->outer_height_px;
    // Without a change nothing is sent, except once after resend_widget_hover.
    if (hovered != app.widget_hovered || app.widget_hover_resend) {
      log::debug(kLogTarget, "Widget hover {} (pointer {:.0f},{:.0f}; widget {:.0f},{:.0f} {:.0f}x{:.0f})", hovered, cx,
                 cy, g->x_px, g->y_px, g->outer_width_px, g->outer_height_px);
      app.events->emit_to(windows::kWidgetLabel, "widget-hover", hovered);
      app.widget_hovered = hovered;
      app.widget_hover_resend = false;
    }
  });
}

}  // namespace

// Only sets a flag. The next tick that can read a visible widget sends the state and clears it, so
// a request made while the widget is hidden is kept until then.
void resend_widget_hover(windows::WindowApp& app) { app.widget_hover_resend = true; }

void start_widget_hover_watch(windows::WindowApp& app) {
  // A second start would add another chain of timers, as each tick schedules its own successor.
  if (app.hover_watch_started) return;
  app.hover_watch_started = true;
  hover_tick(app);
}

}  // namespace velto::floating
