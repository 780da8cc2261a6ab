#pragma once
// A WindowApp over the headless shell for tests: settings kept in memory, events recorded, one
// 1440 x 900 monitor whose work area leaves 25 points for a menu bar (as the worked examples
// assume), and the manual clock moved by `advance`.

#include <memory>

#include "platform/shell/event_emitter.h"
#include "platform/shell/headless_shell.h"
#include "windows/window_app.h"

namespace velto::windows::testing {

inline shell::MonitorInfo monitor_at(double x, double y, double width, double height, shell::Rect work = {},
                                     double scale = 1) {
  shell::MonitorInfo m{width * scale, height * scale, scale};
  m.x_px = x * scale;
  m.y_px = y * scale;
  m.work_px = {work.x * scale, work.y * scale, work.width * scale, work.height * scale};
  return m;
}

struct WindowRig {
  shell::HeadlessShell shell;
  shell::RecordingEmitter events;
  settings::AppSettings stored;
  int settings_writes = 0;
  WindowApp app;

  WindowRig() {
    shell.screens = {monitor_at(0, 0, 1440, 900, {0, 25, 1440, 875})};
    app.shell = &shell;
    app.events = &events;
    app.settings = [this] { return stored; };
    app.update_settings = [this](const std::function<void(settings::AppSettings&)>& change) -> Status {
      change(stored);
      ++settings_writes;
      return {};
    };
  }
  void advance(std::chrono::milliseconds step) { shell.advance(step); }
  std::vector<nlohmann::json> payloads(const std::string& event) const { return events.payloads(event); }
};

}  // namespace velto::windows::testing
