#pragma once
// The shape of a see-through window on a display without a compositing manager. There, the
// parts of a window its page leaves transparent cannot show what lies behind: the X server draws
// them black. The window is cut to the boxes its page draws instead (an X bounding shape), and
// the page draws them opaque. The page tells the boxes, with their rounded corners; this makes
// the rows of pixels the window keeps.

#include <optional>
#include <string>
#include <vector>

namespace velto::shell {

// A box the page draws, in its pixels from the window's top-left corner, with its corners'
// radius.
struct ShapeBox {
  double x = 0, y = 0, width = 0, height = 0, radius = 0;
};

struct ShapeRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ShapeRect&) const = default;
};

// The boxes of the page's message: a JSON array of [x, y, width, height, radius] arrays of
// numbers. Nothing for anything else.
std::optional<std::vector<ShapeBox>> parse_shape_boxes(const std::string& message);

// The most pixels of a window along either side: X's coordinates are 16-bit.
inline constexpr int kMaxShapePixel = 32767;

// The rectangles that together cover the boxes, their rounded corners followed a row of pixels
// at a time: a pixel is kept when its centre lies within a box. Rows alike are joined. Empty
// boxes give nothing; the parts of a box outside 0 to kMaxShapePixel on either axis are left out.
std::vector<ShapeRect> shape_rects(const std::vector<ShapeBox>& boxes);

// The script that a see-through window's page gets at document start. While the window is to
// be drawn opaque it marks the document with the class "velto-opaque" (the page's style draws
// its boxes opaque then), and tells the boxes of the elements marked `data-window-shape` through
// the message handler "veltoShape" whenever they change; `window.__veltoSeeThrough(opaque)`
// switches it, `opaque` is where it starts.
std::string window_shape_script(bool opaque);

}  // namespace velto::shell
