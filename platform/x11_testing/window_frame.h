#pragma once
// What a window manager tells other programs of the frames it draws and of the room it leaves
// windows: the frame around a window (_NET_FRAME_EXTENTS) and the work area (_NET_WORKAREA).

#include <optional>
#include <string>

namespace velto::x11_testing {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(const ScreenRect& r) const {
    return x <= r.x && y <= r.y && r.x + r.width <= x + width && r.y + r.height <= y + height;
  }
};

// The whole frame of the client window `window` on the screen: the window grown by the extents
// the window manager gave it; nothing while it has given none.
std::optional<ScreenRect> frame_of(const std::string& display, unsigned long window);

// The first desktop's work area; nothing when no window manager says.
std::optional<ScreenRect> work_area(const std::string& display);

}  // namespace velto::x11_testing
