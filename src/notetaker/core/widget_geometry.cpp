/*
 * Works out where the recording widget docks and where its window then goes. nearest_widget_edge
 * turns a drop into an edge and an offset, and widget_target_position turns that pair back into a
 * corner. The two share one formula run in opposite directions, so a change to the margin or the
 * usable length in one must be made in the other, or a dropped widget jumps along its edge.
 */
#include "notetaker/core/widget_geometry.h"

#include <algorithm>
#include <cmath>

namespace velto::notetaker {

namespace {
bool lies_along_x(WidgetPosition p) { return p == WidgetPosition::Bottom || p == WidgetPosition::Top; }
}  // namespace

WidgetSize widget_size(WidgetPosition position, bool expanded) {
  if (lies_along_x(position)) return {expanded ? 160.0 : 84.0, 26.0};
  return {26.0, expanded ? 140.0 : 76.0};
}

WidgetSpot nearest_widget_edge(double x, double y, double w, double h, const WidgetArea& area, bool expanded) {
  const double cx = x + w / 2, cy = y + h / 2;
  const double left = cx - area.x, right = area.x + area.width - cx;
  const double top = cy - area.y, bottom = area.y + area.height - cy;
  const double vertical = bottom < top ? bottom : top;
  WidgetSpot spot;
  if (right < std::min(left, vertical))
    spot.position = WidgetPosition::Right;
  else if (left < vertical)
    spot.position = WidgetPosition::Left;
  else if (bottom < top)
    spot.position = WidgetPosition::Bottom;
  else
    spot.position = WidgetPosition::Top;

  // The widget's length along its edge, at the size it will have there.
  const double along = lies_along_x(spot.position) ? widget_size(spot.position, expanded).width
                                                   : widget_size(spot.position, expanded).height;
  const double length = lies_along_x(spot.position) ? area.width : area.height;
  const double from_start = lies_along_x(spot.position) ? left : top;
  const double p = std::clamp(from_start / length, 0.0, 1.0);
  // Free length the widget can slide along, kept at 1 or more so that an area shorter than the
  // widget does not divide by zero or a negative number.
  const double travel = std::max(length - along - 2 * kWidgetMargin, 1.0);
  // Solves widget_target_position for the offset. A drop centred at y = 413 on the right of a
  // 900-high area, with a 76-high widget, gives (413 - 38 - 4) / (900 - 76 - 8) = 371 / 816.
  const double offset = (p * length - along / 2 - kWidgetMargin) / travel;
  // A zero-length area gives NaN above; clamp keeps NaN, so such a drop sits at the start.
  spot.offset = std::isfinite(offset) ? std::clamp(offset, 0.0, 1.0) : 0.0;
  return spot;
}

WidgetPoint widget_target_position(double offset, const WidgetArea& area, WidgetPosition position, double w, double h) {
  const double o = std::isfinite(offset) ? std::clamp(offset, 0.0, 1.0) : 0.5;
  // With no room to slide, the max makes the travel 0, so the widget stays one margin from the
  // start of the edge whatever the offset.
  const double along_x = area.x + kWidgetMargin + o * std::max(area.width - w - 2 * kWidgetMargin, 0.0);
  const double along_y = area.y + kWidgetMargin + o * std::max(area.height - h - 2 * kWidgetMargin, 0.0);
  switch (position) {
    case WidgetPosition::Top:
      return {along_x, area.y + kWidgetMargin};
    case WidgetPosition::Bottom:
      return {along_x, area.y + area.height - h - kWidgetMargin};
    case WidgetPosition::Left:
      return {area.x + kWidgetMargin, along_y};
    case WidgetPosition::Right:
      return {area.x + area.width - w - kWidgetMargin, along_y};
  }
  return {along_x, along_y};
}

}  // namespace velto::notetaker
