/*
 * Hands window events to the handler attached to their label, and finds the work area for placing
 * a window by trying its own monitor, the main window's, then the primary one.
 */
#include "windows/window_app.h"

namespace velto::windows {

void WindowApp::attach(const std::string& label, WindowEventHandler handler) { handlers_[label] = std::move(handler); }

bool WindowApp::has_handler(const std::string& label) const { return handlers_.count(label) != 0; }

void WindowApp::on_window_event(const std::string& label, shell::WindowEvent event) {
  auto it = handlers_.find(label);
  if (it != handlers_.end() && it->second) it->second(event);
}

shell::Rect logical_work_area(const shell::MonitorInfo& m) {
  const shell::Rect w = m.work_area_px();
  // A scale that is not positive counts as 1, which keeps the divisions defined. At scale 2, 2880
  // pixels become 1440 points.
  const double s = m.scale > 0 ? m.scale : 1;
  return {w.x / s, w.y / s, w.width / s, w.height / s};
}

std::optional<shell::Rect> window_monitor_or_main(WindowApp& app, const std::string& label) {
  std::optional<shell::MonitorInfo> m;
  if (app.shell->has_window(label)) m = app.shell->monitor_of(label);
  if (!m && app.shell->has_window(kMainLabel)) m = app.shell->monitor_of(kMainLabel);
  if (!m) m = app.shell->primary_monitor(kMainLabel);
  if (!m) return std::nullopt;
  return logical_work_area(*m);
}

}  // namespace velto::windows
