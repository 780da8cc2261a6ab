/*
 * Tries below, above, left and right of the owner in turn, with the tip's other coordinate clamped
 * into the work area.
 */
#include "platform/shell/tip_beside.h"

#include <algorithm>

namespace velto::shell {

TipRect tip_beside(const TipRect& owner, const TipRect& tip, const TipRect& work, int gap) {
  auto clamp = [](int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); };
  const int right = work.x + work.width, bottom = work.y + work.height;
  // The inner max keeps the bounds in order when the tip is wider than the work area: it then
  // starts at the left edge. With right 1600 and width 180, x 1500 becomes 1420.
  const int along_x = clamp(tip.x, work.x, std::max(work.x, right - tip.width));
  const int along_y = clamp(tip.y, work.y, std::max(work.y, bottom - tip.height));
  TipRect out = tip;
  if (owner.y + owner.height + gap + tip.height <= bottom) {
    out.x = along_x;
    out.y = owner.y + owner.height + gap;
  } else if (owner.y - gap - tip.height >= work.y) {
    out.x = along_x;
    out.y = owner.y - gap - tip.height;
  } else if (owner.x - gap - tip.width >= work.x) {
    out.x = owner.x - gap - tip.width;
    out.y = along_y;
  } else {
    out.x = std::min(owner.x + owner.width + gap, std::max(work.x, right - tip.width));
    out.y = along_y;
  }
  return out;
}

}  // namespace velto::shell
