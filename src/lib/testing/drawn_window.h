#pragma once
// What a window of the application shows on a private X display, read back pixel by pixel, for
// the desktop tests that look at the see-through windows (the overlay's pill, the dictation card)
// over a desktop painted in one colour.

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/screenshot.h"
#include "support/eventually.h"

namespace velto::desktop_testing {

using Rgb = std::array<int, 3>;

inline constexpr Rgb kDesktop{48, 112, 192};
inline constexpr Rgb kBlack{0, 0, 0};

// The window as the screen shows it now.
struct Drawn {
  x11_testing::XWindowState window;
  std::vector<Rgb> pixels;  // row by row
  const Rgb& at(int x, int y) const { return pixels[size_t(y) * size_t(window.width) + size_t(x)]; }
  size_t count(const Rgb& colour) const { return size_t(std::count(pixels.begin(), pixels.end(), colour)); }
  std::string describe() const {
    return std::to_string(window.width) + "x" + std::to_string(window.height) + " at " + std::to_string(window.x) +
           "," + std::to_string(window.y) + ": " + std::to_string(count(kBlack)) + " black pixels, " +
           std::to_string(count(kDesktop)) + " of the desktop";
  }
};

// The window labelled `role` while it shows; nothing while it does not.
inline std::optional<Drawn> drawn(const std::string& display, const std::string& role) {
  auto w = x11_testing::find_window_by_role(display, role);
  if (!w || !w->viewable || w->width <= 0 || w->height <= 0) return std::nullopt;
  auto pixels = x11_testing::screen_area(display, w->x, w->y, w->width, w->height);
  if (!pixels) return std::nullopt;
  return Drawn{*w, std::move(*pixels)};
}

// Waits until the window is drawn as `looks_right` says; the last look, whatever it showed.
inline std::optional<Drawn> wait_until_drawn(const std::string& display, const std::string& role,
                                             const std::function<bool(const Drawn&)>& looks_right) {
  using namespace std::chrono_literals;
  std::optional<Drawn> last;
  testing_support::eventually(
      [&] {
        last = drawn(display, role);
        return last && looks_right(*last);
      },
      30s, 50ms);
  return last;
}

// Nothing of the window is black, and its corners, cut away with the rounded corners of the box
// its page draws, show the desktop.
inline bool cut_to_its_box(const Drawn& d) {
  return d.count(kBlack) == 0 && d.at(0, 0) == kDesktop && d.at(d.window.width - 1, 0) == kDesktop &&
         d.at(0, d.window.height - 1) == kDesktop && d.at(d.window.width - 1, d.window.height - 1) == kDesktop;
}

// A box that fills its window but for the corners: cut to it, its middle in its own colour.
inline bool box_on_the_desktop(const Drawn& d) {
  return cut_to_its_box(d) && d.at(d.window.width / 2, d.window.height / 2) != kDesktop;
}

}  // namespace velto::desktop_testing
