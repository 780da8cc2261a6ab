/*
 * Judges whether the focused element takes text and names the frontmost application, asking the
 * sources held in FocusServices. A missing source or an empty answer ends in Unknown or nullopt,
 * not an error.
 */
#include "focus/focus.h"

#include "logging/log.h"

namespace velto::focus {

std::string_view verdict_name(FocusVerdict v) {
  switch (v) {
    case FocusVerdict::Editable:
      return "Editable";
    case FocusVerdict::NotEditable:
      return "NotEditable";
    case FocusVerdict::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

FocusVerdict verdict_for(const std::optional<platform::focus::FocusedElement>& element) {
  if (!element) return FocusVerdict::Unknown;
  const std::string& role = element->role;
  if (role == "entry" || role == "text" || role == "password text") return FocusVerdict::Editable;
  // Tested before the web role below, so a "document web" element that is itself editable counts
  // as Editable, not Unknown.
  if (element->editable) return FocusVerdict::Editable;
  if (role == "document web") return FocusVerdict::Unknown;
  return FocusVerdict::NotEditable;
}

FocusVerdict focused_element_verdict(FocusServices& services) {
  if (!services.accessibility) return FocusVerdict::Unknown;
  // Stays empty without a window source or an active window; the accessibility source is then
  // still asked, only without a process to narrow the search.
  std::optional<int32_t> pid;
  if (services.window)
    if (auto app = services.window->active_application()) pid = app->pid;
  auto element = services.accessibility->focused_element(pid);
  const FocusVerdict v = verdict_for(element);
  log::debug(kLogTarget, "Focused element: {} ({})", element ? element->role : std::string("none"), verdict_name(v));
  return v;
}

std::optional<std::string> frontmost_bundle_id(FocusServices& services) {
  if (!services.window) return std::nullopt;
  auto app = services.window->active_application();
  if (!app) return std::nullopt;
  return app->wm_class;
}

}  // namespace velto::focus
