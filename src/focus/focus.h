#pragma once
// The focus check before a dictation is delivered: does the focused element take text, and
// which application is in front.
//
// The verdict follows the accessible element's role and state. What macOS calls text fields,
// text areas and search fields are the AT-SPI roles "entry", "text" and "password text" (search
// entries report "entry"); any element whose state holds "editable" takes text as well (a
// settable value), which covers editable combo boxes and terminals. Web content ("document web")
// that is not itself editable cannot be judged. The frontmost application's identity, where
// macOS has a bundle identifier, is the class of the active window's WM_CLASS.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/focus/focus_source.h"

namespace velto::focus {

inline constexpr const char* kLogTarget = "nodra_app_lib::focus";

enum class FocusVerdict { Editable, NotEditable, Unknown };
std::string_view verdict_name(FocusVerdict v);

// The desktop's focus sources; a null source knows nothing. Shared by every caller; each source
// may be asked from any thread.
struct FocusServices {
  std::shared_ptr<platform::focus::ActiveWindow> window;
  std::shared_ptr<platform::focus::AccessibilityFocus> accessibility;
};

// The verdict for an element as the accessibility bus described it; nothing described is Unknown.
FocusVerdict verdict_for(const std::optional<platform::focus::FocusedElement>& element);

// Asks the accessibility bus about the focused element, inside the active window's application
// when its process is known. May block for the accessibility source's time limit.
FocusVerdict focused_element_verdict(FocusServices& services);

// The frontmost application's identity: the active window's class; nothing when no window is
// active or it names no class.
std::optional<std::string> frontmost_bundle_id(FocusServices& services);

}  // namespace velto::focus
