#pragma once
// Where the recording overlay goes: against one edge of the work area of the monitor under the
// mouse, at the settings' place along that edge, stepping aside when the notetaker's widget holds
// the same stretch of edge; and how a drag of the pill becomes a new edge and offset.
// Geometry is in logical points.

#include <optional>
#include <utility>

#include "platform/shell/shell.h"
#include "settings/enums.h"
#include "windows/window_app.h"

namespace velto::overlay {

inline constexpr const char* kLogTarget = "nodra_app_lib::overlay";

using Point = std::pair<double, double>;

struct Size {
  double width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// 152 x 32 on a horizontal edge, 32 x 152 on a vertical one, 344 x 112 when streaming.
Size overlay_size(settings::OverlayPosition edge, bool streaming);
const char* edge_name(settings::OverlayPosition edge);

// Offsets are clamped to 0..1; one that is not finite counts as 0.5.
double clamp_offset(double offset);

// The top-left corner of a w x h rectangle on `area` at `edge`, 4 points from the area's edges,
// `offset` along the edge.
Point dock_place(const shell::Rect& area, settings::OverlayPosition edge, double offset, double w, double h);

// The smallest rectangle holding the notetaker widget collapsed and expanded at its place.
shell::Rect widget_footprint(const shell::Rect& area, windows::WidgetEdge edge, double offset);

// The overlay at `place` on `area`, moved along its edge to keep 8 points clear of `footprint`
// when the two would meet; unchanged otherwise.
Point clear_of_footprint(const shell::Rect& area, settings::OverlayPosition edge, Point place, double w, double h,
                         const shell::Rect& footprint);

struct SnapTarget {
  settings::OverlayPosition edge;
  double offset;
};
// The edge nearest to a dropped pill's centre (ties: top, bottom, left, right) and the offset
// that puts the pill's centre where it was dropped.
SnapTarget snap_target(double cx, double cy, const shell::Rect& work, bool streaming);

// The monitor whose logical frame holds the mouse, else the primary monitor; none without one.
std::optional<shell::MonitorInfo> monitor_under_cursor(windows::WindowApp& app);
// The overlay's top-left corner for a w x h overlay on the monitor under the mouse.
std::optional<Point> calculate_overlay_position(windows::WindowApp& app, double w, double h);
// dock_place, moved aside for a visible notetaker widget.
Point overlay_dock_geometry(windows::WindowApp& app, const shell::Rect& area, settings::OverlayPosition edge,
                            double offset, double w, double h);

// Posts reposition_overlay_on_main. Any thread.
void update_overlay_position(windows::WindowApp& app);
// After the notetaker moved or made its widget: re-places the overlay when it shows. Main thread.
void refresh_overlay_if_visible(windows::WindowApp& app);
// Re-sizes and re-places the overlay from the settings and the current mode. Main thread.
void reposition_overlay_on_main(windows::WindowApp& app);
// After a drag of the pill: the nearest edge and the offset become the settings. Main thread.
void snap_overlay_after_drag(windows::WindowApp& app);

}  // namespace velto::overlay
