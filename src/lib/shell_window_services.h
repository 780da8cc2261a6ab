#pragma once
// The dictation card and overlay commands' window work, on the desktop shell. Requests arrive on
// the dispatcher's threads and are queued for the main thread; a window that does not exist
// (the overlay without a monitor, the card before anything builds it) turns a request into a
// debug line. The card window has no builder yet, so its fit and text stay the logging default's.

#include <memory>

#include "commands/app/window_services.h"
#include "platform/shell/shell.h"

namespace velto::desktop {

inline constexpr const char* kDictationCardLabel = "dictation_card";
inline constexpr const char* kOverlayLabel = "recording_overlay";

// `shell` outlives the services (both live for the whole run).
std::shared_ptr<commands::WindowServices> make_shell_window_services(shell::Shell& shell);

}  // namespace velto::desktop
