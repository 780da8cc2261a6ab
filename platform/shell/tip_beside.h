#pragma once
// Where the shell puts a small window's tooltip: beside the whole window, never over it. Below
// it when the tip fits there on the window's monitor, else above, else to the side with room;
// along that side the tip stays where it was (near the pointer) as far as the monitor allows.

namespace velto::shell {

struct TipRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const TipRect&) const = default;
};

// `owner` is the window's frame and `tip` the tooltip as first placed, both in screen pixels;
// `work` is the owner's monitor's work area. Returns the tip's new frame (its size unchanged).
TipRect tip_beside(const TipRect& owner, const TipRect& tip, const TipRect& work, int gap = 4);

}  // namespace velto::shell
