#pragma once
// The application as the window modules (overlay, edge docking, floating panels, dictation card,
// the notetaker's windows) see it: the desktop shell, the front end's events, the settings, the
// notetaker's part, and the state these modules keep for the life of the process. One WindowApp
// exists per run; it outlives every window and every task the modules post.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/shell/event_emitter.h"
#include "platform/shell/shell.h"
#include "settings/app_settings.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace velto::windows {

inline constexpr const char* kOverlayLabel = "recording_overlay";
inline constexpr const char* kCardLabel = "dictation_card";
inline constexpr const char* kPanelLabel = "notetaker_panel";
inline constexpr const char* kWidgetLabel = "notetaker_widget";
inline constexpr const char* kPopupLabel = "notetaker_popup";
inline constexpr const char* kMainLabel = "main";

// The time of a window's last counted move while the user drags or resizes it; none while no
// watcher waits for the window to come to rest.
struct DockWatch {
  std::mutex mu;
  std::optional<Clock::TimePoint> last_event;  // guarded by mu
  bool held_noted = false;                     // guarded by mu: the wait for a held button is logged
};

struct OverlayState {
  // The overlay window was built (the hide, called from any thread, asks this, not the shell).
  std::atomic<bool> window_created{false};
  // Advanced by every show that finds the window; a delayed hide acts only if it is unchanged.
  std::atomic<uint64_t> generation{0};
  // Levels reach the overlay only while its style is not none.
  std::atomic<bool> levels_enabled{false};
  // Wall-clock milliseconds of the last level sent (the level callback comes from one recorder
  // thread at a time).
  std::atomic<int64_t> last_level_emit_ms{0};
  // The last show was in mode "streaming".
  std::atomic<bool> streaming{false};
  // The user pressed the pill: the moves that follow are a drag.
  std::atomic<bool> dragging{false};
  // The overlay shows a dictation's notice, from its show until the next show or its own end.
  // The events that show and hide the notice go out under the lock, so the page gets them in
  // the order of these decisions.
  std::mutex notice_mu;
  bool notice = false;  // guarded by notice_mu
};

struct CardState {
  std::mutex mu;
  uint64_t sequence = 0;            // guarded by mu: number of the latest showing
  std::optional<std::string> text;  // guarded by mu: text of the latest showing
  std::string note;                 // guarded by mu: what became of it ("not_pasted", "pasted", "copied")
  // guarded by mu: where the card stands, logical, at the tallest its page may fit it to; set by
  // every placing
  std::optional<shell::Rect> reach;
};

// The notetaker's widget edges, as its settings number them.
enum class WidgetEdge : uint8_t { Bottom = 0, Top = 1, Left = 2, Right = 3 };

class WindowApp;

// What the window modules read of the notetaker and what it does with its widget. The notetaker
// implements it; until it exists the window modules run without one.
class NotetakerWindows {
 public:
  struct WidgetSettings {
    WidgetEdge position = WidgetEdge::Bottom;
    double offset = 0.5;  // 0 = start, 0.5 = centre, 1 = end of the edge
    bool show_live_panel = false;
  };
  virtual ~NotetakerWindows() = default;
  virtual WidgetSettings widget_settings() = 0;
  // "panel_window.json" in the notetaker's folder; none when it is not known.
  virtual std::optional<std::filesystem::path> panel_frame_path() = 0;
  // The widget's edge-dock watch.
  virtual DockWatch& widget_watch() = 0;
  // Once a drag of the widget has ended: snaps it to the nearest edge, saves the settings and
  // re-places the overlay. Main thread.
  virtual void widget_snap(WindowApp& app) = 0;
};

using WindowEventHandler = std::function<void(shell::WindowEvent event)>;

class WindowApp {
 public:
  shell::Shell* shell = nullptr;
  shell::EventEmitter* events = nullptr;
  std::function<settings::AppSettings()> settings;
  std::function<Status(const std::function<void(settings::AppSettings&)>& change)> update_settings;
  // The portable data folder: web views keep their data in "webview" inside it.
  std::optional<std::filesystem::path> portable_dir;
  std::shared_ptr<NotetakerWindows> notetaker;  // none: no notetaker
  // How long a thread waits for the main thread to create a window.
  std::chrono::milliseconds main_thread_wait{10'000};

  OverlayState overlay;
  DockWatch overlay_watch;
  DockWatch panel_watch;
  CardState card;

  const Clock& clock() const { return shell->clock(); }

  // Window events of a label go to its handler; attaching again replaces it. Main thread.
  void attach(const std::string& label, WindowEventHandler handler);
  bool has_handler(const std::string& label) const;
  void on_window_event(const std::string& label, shell::WindowEvent event);

  // The hover watcher of the notetaker's widget: started once, runs for the life of the process.
  bool hover_watch_started = false;  // main thread
  bool widget_hovered = false;       // main thread
  // Set after a drag of the widget: the page's own pointer events may be stale once the window
  // manager has moved the window, so the watcher tells it the real state once more.
  bool widget_hover_resend = false;  // main thread
  // Where the program last put the widget's top-left corner, in points: a move that leaves it
  // there is the program's own, not a drag the snap must answer.
  std::optional<std::pair<double, double>> widget_placed_at;  // main thread

 private:
  std::map<std::string, WindowEventHandler> handlers_;  // main thread
};

// The work area, in logical points, of the monitor that shows `label`; else that of the main
// window; else the primary monitor's; none without monitors. Main thread.
std::optional<shell::Rect> window_monitor_or_main(WindowApp& app, const std::string& label);

// A monitor's work area in logical points.
shell::Rect logical_work_area(const shell::MonitorInfo& m);

// Runs `work` on the main thread and waits for its answer, at most `app.main_thread_wait`;
// on the main thread itself it runs at once. None when the wait ran out.
template <class T>
std::optional<T> call_on_main(WindowApp& app, std::function<T()> work);

}  // namespace velto::windows

#include "windows/window_app_inl.h"
