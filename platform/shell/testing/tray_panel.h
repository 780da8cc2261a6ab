#pragma once
// A desktop panel drawing a tray item's menu, for tests: velto-tray-panel as a child process on
// the test's X display and session bus. It reads the menu over the menu protocol with the library
// panels use (libdbusmenu, which asks AboutToShow and says no more), pops it up at the top left of
// the screen, where GTK holds the keyboard for it, and keeps it open until destroyed.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace velto::shell::testing {

class PanelMenu {
 public:
  // `service` and `path`: the item's bus name and its "Menu" property.
  PanelMenu(const std::string& display, const std::string& bus, const std::string& service, const std::string& path);
  // Closes the menu (ends the panel).
  ~PanelMenu();
  PanelMenu(const PanelMenu&) = delete;
  PanelMenu& operator=(const PanelMenu&) = delete;
  // Waits for the panel to say its menu is on the screen.
  bool shown(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace velto::shell::testing
