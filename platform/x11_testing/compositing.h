#pragma once
// What a test of see-through windows needs of a private X display: a compositing manager that
// starts and stops when the test says (a stand-in that only holds the manager's selection,
// _NET_WM_CM_S0, as programs look for one), a desktop background of a known colour, and how a
// window is drawn: its depth and whether it is cut to a shape.

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace velto::x11_testing {

// Holds _NET_WM_CM_S0 from construction to destruction, as a compositing manager does while it
// runs. It composites nothing: windows with an alpha channel show as the X server draws them.
class CompositingManagerStandIn {
 public:
  // Null (with `reason`) when the display cannot be opened or another program holds the selection.
  static std::unique_ptr<CompositingManagerStandIn> start(const std::string& display, std::string* reason);
  ~CompositingManagerStandIn();
  CompositingManagerStandIn(const CompositingManagerStandIn&) = delete;
  CompositingManagerStandIn& operator=(const CompositingManagerStandIn&) = delete;

  struct Impl;

 private:
  explicit CompositingManagerStandIn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Paints the root window, the desktop behind every window, in one colour.
bool paint_desktop(const std::string& display, const std::array<int, 3>& rgb);

struct WindowLook {
  int depth = 0;        // bits per pixel of its visual: 32 with an alpha channel
  bool shaped = false;  // a bounding shape cuts it
};
// Nothing when the window does not exist.
std::optional<WindowLook> window_look(const std::string& display, unsigned long window);

}  // namespace velto::x11_testing
