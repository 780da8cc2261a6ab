/*
 * Turns a burst of window events into one action. note_dock_move stamps the time in a DockWatch
 * under its mutex, and run_dock_watcher re-arms a one-shot timer until the window is at rest. The
 * stamp doubles as the mark that a watcher is running, so it is set before the first timer and
 * cleared just before the action. The three window handlers only decide which events count and
 * what runs at the end.
 */
#include "edge_dock/edge_dock.h"

#include <cmath>

#include "logging/log.h"

namespace velto::edge_dock {
namespace {

constexpr const char* kLogTarget = "nodra_app_lib::edge_dock";

// app and watch are captured by reference and must outlive the pending timer. An event at 0 ms
// with no button held is checked at 120, 240 and 360 ms, and the action runs at 360.
void run_dock_watcher(windows::WindowApp& app, windows::DockWatch& watch, std::function<void()> action) {
  app.shell->run_after(kPollInterval, [&app, &watch, action = std::move(action)]() mutable {
    {
      std::unique_lock lock(watch.mu);
      if (watch.last_event) {
        const Clock::TimePoint now = app.clock().now();
        // An event stamped in the future (another clock's reading) keeps the watcher waiting.
        const bool quiet = now >= *watch.last_event && now - *watch.last_event >= kQuietTime;
        const bool held = quiet && app.shell->pointer_button_held().value_or(false);
        if (held && !watch.held_noted) {
          watch.held_noted = true;
          log::debug(kLogTarget, "A window stands still under a held mouse button: no drop yet");
        }
        if (!quiet || held) {
          lock.unlock();
          run_dock_watcher(app, watch, std::move(action));
          return;
        }
      }
      // Cleared before the action, so that a move made by the action itself starts a new watcher.
      watch.last_event.reset();
      watch.held_noted = false;
    }
    // Runs outside the lock because the action may call note_dock_move, which takes the same
    // mutex.
    action();
  });
}

// A move that leaves the widget where the program put it is the program's own.
bool placed_by_program(windows::WindowApp& app) {
  if (!app.widget_placed_at) return false;
  const auto g = app.shell->geometry(windows::kWidgetLabel);
  if (!g || !(g->scale > 0)) return false;
  return std::fabs(g->x_px / g->scale - app.widget_placed_at->first) < 1 &&
         std::fabs(g->y_px / g->scale - app.widget_placed_at->second) < 1;
}

}  // namespace

void note_dock_move(windows::WindowApp& app, windows::DockWatch& watch, std::function<void()> action) {
  bool waiting;
  {
    std::lock_guard lock(watch.mu);
    // Read before the new stamp is written; afterwards it would be true every time and no watcher
    // would start.
    waiting = watch.last_event.has_value();
    watch.last_event = app.clock().now();
  }
  // While a watcher waits, the action passed here is dropped and the one from the first event
  // runs.
  if (!waiting) run_dock_watcher(app, watch, std::move(action));
}

void on_overlay_window_event(windows::WindowApp& app, shell::WindowEvent event, std::function<void()> snap) {
  if (event != shell::WindowEvent::Moved || !app.overlay.dragging.load(std::memory_order_acquire)) return;
  note_dock_move(app, app.overlay_watch, [&app, snap = std::move(snap)] { app.shell->run_on_main(snap); });
}

void on_panel_window_event(windows::WindowApp& app, shell::WindowEvent, std::function<void()> save) {
  note_dock_move(app, app.panel_watch, std::move(save));
}

void on_widget_window_event(windows::WindowApp& app, shell::WindowEvent event) {
  if (event != shell::WindowEvent::Moved || !app.notetaker || placed_by_program(app)) return;
  auto notetaker = app.notetaker;
  note_dock_move(app, notetaker->widget_watch(), [&app, notetaker] { notetaker->widget_snap(app); });
}

bool dock_move_pending(windows::DockWatch& watch) {
  std::lock_guard lock(watch.mu);
  return watch.last_event.has_value();
}

}  // namespace velto::edge_dock
