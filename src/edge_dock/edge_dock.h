#pragma once
// Edge-dock watchers: a stream of move (or resize) events of one window becomes one action once
// the window has been still for 300 ms and no mouse button is held (a drag paused on its way, or
// a slow machine behind the pointer, is not a drop). The watcher polls every 120 ms on the
// shell's main loop, so the action fires 300 to about 420 ms after the last event (or one poll
// after the button comes up), measured on the shell's clock.

#include <chrono>
#include <functional>

#include "platform/shell/shell.h"
#include "windows/window_app.h"

namespace velto::edge_dock {

inline constexpr std::chrono::milliseconds kPollInterval{120};
inline constexpr std::chrono::milliseconds kQuietTime{300};

// Records a counted event and starts the watcher when none waits for this window. Main thread.
void note_dock_move(windows::WindowApp& app, windows::DockWatch& watch, std::function<void()> action);

// The overlay counts moves only while the user drags the pill; `snap` runs once the drag ends.
void on_overlay_window_event(windows::WindowApp& app, shell::WindowEvent event, std::function<void()> snap);
// The live-notes panel counts moves and resizes; `save` stores its frame once the user stops.
void on_panel_window_event(windows::WindowApp& app, shell::WindowEvent event, std::function<void()> save);
// The notetaker's widget counts the moves that leave it away from where the program last put
// it, while the notetaker exists; it snaps once the drag ends.
void on_widget_window_event(windows::WindowApp& app, shell::WindowEvent event);

// A counted move waits for its window to come to rest. Any thread.
bool dock_move_pending(windows::DockWatch& watch);

}  // namespace velto::edge_dock
