#pragma once
// Where a window the window manager has framed goes so that its whole frame (title bar and
// borders included) lies within its monitor's work area: a window placed from a guess of the
// frame's size can run past the work area's edge once the real frame is known.

#include <optional>

namespace velto::shell {

// What the window manager adds on each side of a window's page.
struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
};

struct FramedRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const FramedRect&) const = default;
};

struct FramedPlace {
  int frame_x = 0, frame_y = 0;           // the frame's new top-left corner
  int inner_width = 0, inner_height = 0;  // the page's new size
  bool operator==(const FramedPlace&) const = default;
};

// `frame` is the window's frame now and `work` its monitor's work area, in the same pixels;
// `min_width` and `min_height` the smallest page the window takes. Nothing when the frame lies
// within the work area. Otherwise, along each axis that runs out: the frame moves in and, where
// it is longer than the room, its page shrinks (never under its smallest size), `margin` in from
// the work area's edges where the work area has room for the smallest frame and that margin,
// flush with them where it has not. An axis that fits stays as it is.
std::optional<FramedPlace> fit_frame_within(const FramedRect& frame, const FrameExtents& extents,
                                            const FramedRect& work, int margin, int min_width, int min_height);

}  // namespace velto::shell
