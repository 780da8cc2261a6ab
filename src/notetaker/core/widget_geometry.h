#pragma once
// Where the recording widget sits: its size on each edge, the edge and spot a drop lands on, and
// the window position of a docked spot. Everything is in logical points over the usable area of
// the widget's monitor; pure functions, so the window layer only measures and moves.

#include "notetaker/settings/notetaker_settings.h"

namespace velto::notetaker {

struct WidgetSize {
  double width = 0, height = 0;
  bool operator==(const WidgetSize&) const = default;
};

// The usable area (work area) of a monitor in logical points.
struct WidgetArea {
  double x = 0, y = 0, width = 0, height = 0;
};

struct WidgetSpot {
  WidgetPosition position = WidgetPosition::Right;
  double offset = 0.5;  // 0..1 along the edge
  bool operator==(const WidgetSpot&) const = default;
};

struct WidgetPoint {
  double x = 0, y = 0;
  bool operator==(const WidgetPoint&) const = default;
};

// Distance kept from every edge of the usable area.
inline constexpr double kWidgetMargin = 4;

// 84 x 26 on the top and bottom edges (160 wide when expanded), 26 x 76 on the sides (140 high).
WidgetSize widget_size(WidgetPosition position, bool expanded);

// The edge nearest to the centre of a widget dropped at (x, y) with size (w, h), and the offset
// along that edge that keeps its centre where it was dropped. Ties prefer top or bottom to the
// sides, left to right, and top to bottom.
WidgetSpot nearest_widget_edge(double x, double y, double w, double h, const WidgetArea& area, bool expanded);

// The top-left corner of a widget of size (w, h) docked at `offset` on `position`; an offset
// that is not a number puts it at the middle of its edge.
WidgetPoint widget_target_position(double offset, const WidgetArea& area, WidgetPosition position, double w, double h);

}  // namespace velto::notetaker
