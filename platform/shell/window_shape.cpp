/*
 * Carries the visible shape of a web page to the window in three steps. A script in the page
 * measures the marked elements and posts their boxes as JSON, parse_shape_boxes checks and reads
 * that text, and shape_rects turns the boxes into whole-pixel rectangles that follow the rounded
 * corners. The script measures only while its opaque flag is true.
 */
#include "platform/shell/window_shape.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace velto::shell {

std::optional<std::vector<ShapeBox>> parse_shape_boxes(const std::string& message) {
  // With exceptions off, malformed text gives a discarded value, which is not an array and so ends
  // in nullopt. An empty array is valid and gives an empty list.
  const nlohmann::json doc = nlohmann::json::parse(message, nullptr, false);
  if (!doc.is_array()) return std::nullopt;
  std::vector<ShapeBox> boxes;
  for (const auto& b : doc) {
    // One bad box rejects the whole message, so a caller never gets part of a shape.
    if (!b.is_array() || b.size() != 5) return std::nullopt;
    for (const auto& v : b)
      if (!v.is_number() || !std::isfinite(v.get<double>())) return std::nullopt;
    boxes.push_back(
        {b[0].get<double>(), b[1].get<double>(), b[2].get<double>(), b[3].get<double>(), b[4].get<double>()});
  }
  return boxes;
}

std::vector<ShapeRect> shape_rects(const std::vector<ShapeBox>& boxes) {
  // A pixel's place within the window, as X addresses it. What lies past a window's edge shows
  // nothing, and a box the page says is larger (a layout gone wrong) costs no more rows of work
  // on the main thread than the largest window has.
  const auto pixel = [](double at) { return int(std::lround(std::clamp(at, 0.0, double(kMaxShapePixel)))); };
  std::vector<ShapeRect> out;
  for (const ShapeBox& b : boxes) {
    // Written as a negation so that a NaN size is skipped too.
    if (!(b.width > 0 && b.height > 0)) continue;
    // Half the shorter side is the largest radius at which opposite corners don't overlap.
    const double r = std::clamp(b.radius, 0.0, std::min(b.width, b.height) / 2);
    const int top = pixel(b.y), bottom = pixel(b.y + b.height);
    // Rows merge only with rectangles of the same box, those from this index on.
    const size_t first = out.size();
    for (int row = top; row < bottom; ++row) {
      // How far the pixel row's centre lies into a rounded corner, and how much the corner takes
      // from each end of the row there.
      const double cy = row + 0.5;
      // For a box at 0,0 of 100 by 20 with radius 8, row 0 has its centre at 0.5, which lies 7.5
      // into the corner. The inset is 8 - sqrt(64 - 56.25), about 5.2, so the row runs from 5 to
      // 95.
      const double into = std::max({b.y + r - cy, cy - (b.y + b.height - r), 0.0});
      const double inset = into > 0 ? r - std::sqrt(std::max(0.0, r * r - into * into)) : 0;
      const int left = pixel(b.x + inset), right = pixel(b.x + b.width - inset);
      if (right <= left) continue;
      ShapeRect* last = out.size() > first ? &out.back() : nullptr;
      if (last && last->x == left && last->width == right - left && last->y + last->height == row) {
        ++last->height;
      } else {
        out.push_back({left, row, right - left, 1});
      }
    }
  }
  return out;
}

namespace {

// The global function doubles as the guard against a second run and as the later switch of the
// flag. Changes in a burst share one queued measurement, and an unchanged result is not posted
// again until the switch clears the remembered text.
constexpr const char* kScript = R"JS(
(function () {
  "use strict";
  if (window.__veltoSeeThrough) return;
  var opaque = __OPAQUE__;
  var told = null;
  var queued = false;
  function measure() {
    queued = false;
    if (!opaque) return;
    var boxes = [];
    document.querySelectorAll("[data-window-shape]").forEach(function (el) {
      var r = el.getBoundingClientRect();
      if (r.width <= 0 || r.height <= 0) return;
      var radius = parseFloat(getComputedStyle(el).borderTopLeftRadius) || 0;
      boxes.push([r.left, r.top, r.width, r.height, radius]);
    });
    var text = JSON.stringify(boxes);
    if (text === told) return;
    told = text;
    window.webkit.messageHandlers.veltoShape.postMessage(text);
  }
  // Layout is read at once, so this runs while the window is hidden too.
  function soon() {
    if (queued || !opaque) return;
    queued = true;
    setTimeout(measure, 0);
  }
  function mark() {
    if (document.documentElement) document.documentElement.classList.toggle("velto-opaque", opaque);
  }
  window.__veltoSeeThrough = function (value) {
    opaque = !!value;
    told = null;
    mark();
    soon();
  };
  function watch() {
    mark();
    new MutationObserver(soon).observe(document.documentElement,
        { subtree: true, childList: true, attributes: true, characterData: true });
    window.addEventListener("resize", soon);
    document.addEventListener("transitionend", soon, true);
    document.addEventListener("animationend", soon, true);
    if (document.fonts) document.fonts.addEventListener("loadingdone", soon);
    soon();
  }
  mark();
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", watch);
  else watch();
})();
)JS";

}  // namespace

std::string window_shape_script(bool opaque) {
  // The marker has to stay in the script: without it find returns npos and replace throws.
  std::string script = kScript;
  const std::string marker = "__OPAQUE__";
  script.replace(script.find(marker), marker.size(), opaque ? "true" : "false");
  return script;
}

}  // namespace velto::shell
