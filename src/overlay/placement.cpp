/*
 * Works out where the overlay goes and moves it there. The geometry functions are pure: a place is
 * an edge plus an offset from 0 to 1 along it, dock_place turns that into a point and snap_target
 * turns a dropped window's centre back into it. The functions that take the application add the
 * monitor, the saved settings and the notetaker widget, which the overlay slides aside for. Both
 * repositioning and snapping clear the dragging flag before they move the window, so their own
 * moves do not count as a drag. All sizes and places are logical; pixels are divided by the
 * monitor's scale first.
 */
#include "overlay/placement.h"

#include <algorithm>
#include <cmath>

#include "logging/log.h"

namespace velto::overlay {
namespace {

using settings::OverlayPosition;

constexpr double kMargin = 4;
constexpr double kWidgetGap = 8;
// Slack for rounding, so that a place that fits exactly is not refused over the last digits of a
// sum.
constexpr double kTolerance = 1e-9;

bool horizontal(OverlayPosition e) { return e == OverlayPosition::Top || e == OverlayPosition::Bottom; }

OverlayPosition edge_of(windows::WidgetEdge e) {
  switch (e) {
    case windows::WidgetEdge::Top:
      return OverlayPosition::Top;
    case windows::WidgetEdge::Left:
      return OverlayPosition::Left;
    case windows::WidgetEdge::Right:
      return OverlayPosition::Right;
    case windows::WidgetEdge::Bottom:
      break;
  }
  return OverlayPosition::Bottom;
}

}  // namespace

// The streaming card has one size for all edges; the pill is turned on its side for the left and
// right ones.
Size overlay_size(OverlayPosition edge, bool streaming) {
  if (streaming) return {344, 112};
  return horizontal(edge) ? Size{152, 32} : Size{32, 152};
}

const char* edge_name(OverlayPosition edge) {
  switch (edge) {
    case OverlayPosition::Top:
      return "top";
    case OverlayPosition::Bottom:
      return "bottom";
    case OverlayPosition::Left:
      return "left";
    case OverlayPosition::Right:
      return "right";
  }
  return "bottom";
}

double clamp_offset(double offset) {
  // NaN would pass through std::clamp unchanged, so anything not finite becomes the middle first.
  if (!std::isfinite(offset)) return 0.5;
  return std::clamp(offset, 0.0, 1.0);
}

// The offset shares out the room left after the pill and both margins. For a 152 by 32 pill at the
// bottom of {0, 25, 1440, 875} with offset 0.5, x is 4 + 0.5 * (1440 - 152 - 8) = 644 and y is 25
// + 875 - 32 - 4 = 864.
Point dock_place(const shell::Rect& a, OverlayPosition edge, double offset, double w, double h) {
  const double f = clamp_offset(offset);
  // When the pill is longer than the room, the room counts as 0 and the pill starts at the margin
  // whatever the offset.
  const double along_x = a.x + kMargin + f * std::max(a.width - w - 2 * kMargin, 0.0);
  const double along_y = a.y + kMargin + f * std::max(a.height - h - 2 * kMargin, 0.0);
  switch (edge) {
    case OverlayPosition::Top:
      return {along_x, a.y + kMargin};
    case OverlayPosition::Bottom:
      return {along_x, a.y + a.height - h - kMargin};
    case OverlayPosition::Left:
      return {a.x + kMargin, along_y};
    case OverlayPosition::Right:
      return {a.x + a.width - w - kMargin, along_y};
  }
  return {along_x, a.y + a.height - h - kMargin};
}

// Covers the widget both collapsed and expanded, so the overlay need not move when it opens. At
// the bottom of a 1440 wide area with offset 0.5, the collapsed form spans 678 to 762 and the
// expanded one 640 to 800; the result is 640 to 800.
shell::Rect widget_footprint(const shell::Rect& area, windows::WidgetEdge widget_edge, double offset) {
  const OverlayPosition edge = edge_of(widget_edge);
  const Size collapsed = horizontal(edge) ? Size{84, 26} : Size{26, 76};
  const Size expanded = horizontal(edge) ? Size{160, 26} : Size{26, 140};
  const Point c = dock_place(area, edge, offset, collapsed.width, collapsed.height);
  const Point e = dock_place(area, edge, offset, expanded.width, expanded.height);
  const double x = std::min(c.first, e.first), y = std::min(c.second, e.second);
  const double right = std::max(c.first + collapsed.width, e.first + expanded.width);
  const double bottom = std::max(c.second + collapsed.height, e.second + expanded.height);
  return {x, y, right - x, bottom - y};
}

// Moves the place only along its edge. A 152 wide pill at x 644 against a footprint from 640 to
// 800 has the same centre, 720, so it goes after it, to 808.
Point clear_of_footprint(const shell::Rect& a, OverlayPosition edge, Point place, double w, double h,
                         const shell::Rect& f) {
  const double fx = f.x, fy = f.y, fr = f.x + f.width, fb = f.y + f.height;
  const auto [x, y] = place;
  // A footprint outside this work area, as when the widget is on another monitor, is ignored.
  const bool touches_area = a.x < fr && fx < a.x + a.width && a.y < fb && fy < a.y + a.height;
  // The footprint is widened by the gap on all sides; a pill exactly kWidgetGap away does not meet
  // it.
  const bool meets = fx - kWidgetGap < x + w && x < fr + kWidgetGap && fy - kWidgetGap < y + h && y < fb + kWidgetGap;
  if (!touches_area || !meets) return place;

  const bool along_x = horizontal(edge);
  const double length = along_x ? w : h;
  const double p = along_x ? x : y;
  const double start = along_x ? a.x + kMargin : a.y + kMargin;
  const double end = along_x ? a.x + a.width - kMargin : a.y + a.height - kMargin;
  const double fs = along_x ? fx : fy, fe = along_x ? fr : fb;
  const double before = fs - kWidgetGap - length, after = fe + kWidgetGap;
  // The side nearer to the pill's centre is tried first; equal centres count as after.
  const bool prefer_before = p + length / 2 < (fs + fe) / 2;
  const double preferred = prefer_before ? before : after;
  const double other = prefer_before ? after : before;
  auto fits = [&](double c) { return c >= start - kTolerance && c + length <= end + kTolerance; };
  double chosen;
  if (fits(preferred)) {
    chosen = preferred;
  } else if (fits(other)) {
    chosen = other;
  } else {
    // With no room on either side, staying inside the area wins over staying clear of the widget.
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
    // not allow.
    chosen = std::clamp(preferred, start, std::max(end - length, start));
  }
  return along_x ? Point{chosen, y} : Point{x, chosen};
}

// Picks the edge nearest to the centre. The comparisons are strict, so a tie between top and
// bottom goes to the top, and a side edge must be strictly nearer to win.
SnapTarget snap_target(double cx, double cy, const shell::Rect& work, bool streaming) {
  const double left = cx - work.x, top = cy - work.y;
  const double right = work.x + work.width - cx, bottom = work.y + work.height - cy;
  OverlayPosition edge = bottom < top ? OverlayPosition::Bottom : OverlayPosition::Top;
  const double v = std::min(top, bottom);
  if (left < v) edge = OverlayPosition::Left;
  if (right < std::min(left, v)) edge = OverlayPosition::Right;
  double fraction, length, pill;
  if (horizontal(edge)) {
    fraction = std::clamp(left / work.width, 0.0, 1.0);
    length = work.width;
    pill = streaming ? 344 : 152;
  } else {
    fraction = std::clamp(top / work.height, 0.0, 1.0);
    length = work.height;
    pill = streaming ? 112 : 152;
  }
  // The inverse of dock_place: a centre at 720 of 1440 gives (720 - 76 - 4) / (1440 - 152 - 8) =
  // 0.5, which docks the pill at 644 with its centre at 720 again. The lower bound of 1 keeps the
  // divisor positive when the pill fills the edge.
  const double offset =
      std::clamp((fraction * length - pill / 2 - kMargin) / std::max(length - pill - 2 * kMargin, 1.0), 0.0, 1.0);
  return {edge, offset};
}

std::optional<shell::MonitorInfo> monitor_under_cursor(windows::WindowApp& app) {
  if (auto cursor = app.shell->cursor_position()) {
    const double x = std::trunc(cursor->first), y = std::trunc(cursor->second);
    for (const auto& m : app.shell->monitors()) {
      // A scale of zero or less is treated as 1 to keep the divisions below meaningful.
      const double s = m.scale > 0 ? m.scale : 1;
      const double lx = std::trunc(m.x_px / s), ly = std::trunc(m.y_px / s);
      const double lw = std::trunc(m.width_px / s), lh = std::trunc(m.height_px / s);
      // Half-open ranges give a shared border to one monitor only: one 2880 pixels wide at scale 2
      // holds x 0 to 1439, and 1440 belongs to its neighbour.
      if (lx <= x && x < lx + lw && ly <= y && y < ly + lh) return m;
    }
  }
  // Reached when the cursor's position is unknown or lies on none of the monitors.
  return app.shell->primary_monitor(windows::kMainLabel);
}

Point overlay_dock_geometry(windows::WindowApp& app, const shell::Rect& area, OverlayPosition edge, double offset,
                            double w, double h) {
  const Point place = dock_place(area, edge, offset, w, h);
  if (!app.notetaker || !app.shell->has_window(windows::kWidgetLabel)) return place;
  // If the visibility cannot be told, the widget counts as hidden and the overlay keeps its plain
  // place.
  if (!app.shell->is_visible(windows::kWidgetLabel).value_or(false)) return place;
  const auto widget_area = windows::window_monitor_or_main(app, windows::kWidgetLabel);
  if (!widget_area) return place;
  const auto widget = app.notetaker->widget_settings();
  return clear_of_footprint(area, edge, place, w, h, widget_footprint(*widget_area, widget.position, widget.offset));
}

std::optional<Point> calculate_overlay_position(windows::WindowApp& app, double w, double h) {
  const auto monitor = monitor_under_cursor(app);
  if (!monitor) return std::nullopt;
  const settings::AppSettings s = app.settings();
  return overlay_dock_geometry(app, windows::logical_work_area(*monitor), s.overlay_position, s.overlay_offset, w, h);
}

void update_overlay_position(windows::WindowApp& app) {
  // The task keeps a reference to app, which must still exist when it runs.
  app.shell->run_on_main([&app] { reposition_overlay_on_main(app); });
}

void refresh_overlay_if_visible(windows::WindowApp& app) {
  if (app.shell->has_window(windows::kOverlayLabel) && app.shell->is_visible(windows::kOverlayLabel).value_or(false))
    update_overlay_position(app);
}

// Does not raise the generation, so a hide that is already pending still takes effect after a
// reposition.
void reposition_overlay_on_main(windows::WindowApp& app) {
  if (!app.shell->has_window(windows::kOverlayLabel)) return;
  app.overlay.dragging.store(false, std::memory_order_release);
  const settings::AppSettings s = app.settings();
  // The streaming flag left by the last show keeps the card at its size when the settings change
  // under it.
  const Size size = overlay_size(s.overlay_position, app.overlay.streaming.load());
  (void)app.shell->set_inner_size(windows::kOverlayLabel, size.width, size.height);
  if (auto place = calculate_overlay_position(app, size.width, size.height))
    (void)app.shell->set_position(windows::kOverlayLabel, place->first, place->second);
  app.events->emit("overlay-placement", edge_name(s.overlay_position));
}

void snap_overlay_after_drag(windows::WindowApp& app) {
  // The exchange lets one call claim the drag; a move that no drag started ends here without
  // touching the settings.
  if (!app.overlay.dragging.exchange(false, std::memory_order_acq_rel)) return;
  if (!app.shell->has_window(windows::kOverlayLabel)) return;
  auto monitor = app.shell->monitor_of(windows::kOverlayLabel);
  if (!monitor) monitor = monitor_under_cursor(app);
  if (!monitor) return;
  const auto g = app.shell->geometry(windows::kOverlayLabel);
  // Written as a negation so that a NaN scale is refused as well.
  if (!g || !(g->scale > 0)) return;
  // For x 400 and width 304 in pixels at scale 2 the centre is 200 + 76 = 276.
  const double cx = g->x_px / g->scale + g->outer_width_px / g->scale / 2;
  const double cy = g->y_px / g->scale + g->outer_height_px / g->scale / 2;
  const shell::Rect work = windows::logical_work_area(*monitor);
  const bool streaming = app.overlay.streaming.load();
  const SnapTarget target = snap_target(cx, cy, work, streaming);
  // A failed save is only logged; the pill still snaps to the new place on screen.
  if (Status saved = app.update_settings([&](settings::AppSettings& s) {
        s.overlay_position = target.edge;
        s.overlay_offset = target.offset;
      });
      !saved.ok())
    log::warn(kLogTarget, "Could not save the overlay's new place: {}", saved.error());
  const Size size = overlay_size(target.edge, streaming);
  // Uses the work area the pill was dropped on rather than calculate_overlay_position, which would
  // follow the cursor's monitor.
  const Point place = overlay_dock_geometry(app, work, target.edge, target.offset, size.width, size.height);
  (void)app.shell->set_inner_size(windows::kOverlayLabel, size.width, size.height);
  (void)app.shell->set_position(windows::kOverlayLabel, place.first, place.second);
  app.overlay.dragging.store(false, std::memory_order_release);
  app.events->emit("overlay-placement", edge_name(target.edge));
}

}  // namespace velto::overlay
