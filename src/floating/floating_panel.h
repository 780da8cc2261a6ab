#pragma once
// Floating panels: small borderless windows above ordinary windows, on every desktop, that never
// take the keyboard focus or activate the application. The dictation card and the notetaker's
// widget and popup are made here; callers show, size and place them.

#include <string>

#include "platform/shell/shell.h"
#include "windows/window_app.h"

namespace velto::floating {

inline constexpr const char* kLogTarget = "nodra_app_lib::floating";

// The window description of a floating panel: hidden at (0, 0), `width` x `height` logical.
shell::WindowSpec floating_panel_spec(const std::string& label, const std::string& url, double width, double height,
                                      const std::optional<std::filesystem::path>& portable_dir);

// True when the window `label` exists: already, or created now as a hidden floating panel. An
// existing window is neither shown, moved nor resized. From another thread the creation runs on
// the main thread and the caller waits at most `app.main_thread_wait`; false when the wait ran
// out or the window could not be built. Any thread.
bool ensure_floating_window(windows::WindowApp& app, const std::string& label, const std::string& url, double width,
                            double height);

}  // namespace velto::floating
