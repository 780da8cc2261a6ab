/*
 * Solves the two axes independently, on the page's length with the frame's decoration taken off,
 * and returns nothing when neither changed, so the caller can leave the window alone.
 */
#include "platform/shell/frame_fit.h"

#include <algorithm>

namespace velto::shell {
namespace {

struct Span {
  int start = 0, inner = 0;
};

// One axis: a frame of `inner` plus `decoration` pixels at `start`, kept within [lo, hi).
Span fit_span(int start, int inner, int decoration, int min_inner, int lo, int hi, int margin) {
  if (start >= lo && start + inner + decoration <= hi) return {start, inner};
  if (hi - lo - 2 * margin >= min_inner + decoration) {
    lo += margin;
    hi -= margin;
  }
  // A page of 976 with 25 of decoration, between 12 and 988 after the margin, gets 976 - 25 = 951.
  const int fitted = std::max(min_inner, std::min(inner, hi - lo - decoration));
  // The inner max keeps clamp's upper bound from dropping below lo when even the smallest frame is
  // too long; the frame then starts at lo.
  return {std::clamp(start, lo, std::max(lo, hi - fitted - decoration)), fitted};
}

}  // namespace

std::optional<FramedPlace> fit_frame_within(const FramedRect& frame, const FrameExtents& e, const FramedRect& work,
                                            int margin, int min_width, int min_height) {
  const int deco_w = e.left + e.right, deco_h = e.top + e.bottom;
  const int inner_w = frame.width - deco_w, inner_h = frame.height - deco_h;
  const Span x = fit_span(frame.x, inner_w, deco_w, min_width, work.x, work.x + work.width, margin);
  const Span y = fit_span(frame.y, inner_h, deco_h, min_height, work.y, work.y + work.height, margin);
  if (x.start == frame.x && y.start == frame.y && x.inner == inner_w && y.inner == inner_h) return std::nullopt;
  return FramedPlace{x.start, y.start, x.inner, y.inner};
}

}  // namespace velto::shell
