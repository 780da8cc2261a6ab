#pragma once
// A StatusNotifier watcher and host for tests, on a private session bus: tray icons register
// with it, and it reads what a desktop's panel would show of them: the item's properties and its
// menu (com.canonical.dbusmenu), clicks menu items as the user would, and opens the menu as a
// panel that draws it does, holding the keyboard while it is open.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velto::shell::testing {

class StatusNotifierHost {
 public:
  // Owns "org.kde.StatusNotifierWatcher" on the bus at `address`; null (with `reason`) when it
  // cannot.
  static std::unique_ptr<StatusNotifierHost> start(const std::string& address, std::string* reason);
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  // Waits for the first item to register.
  bool wait_for_item(std::chrono::milliseconds timeout);
  // A property of the registered item as text ("Title", "IconName", "XAyatanaLabel", "Status",
  // "Menu"); nothing when it cannot be read.
  std::optional<std::string> item_property(const std::string& name);
  // The item's menu, one line per entry as the tray menu's outline writes it without ids:
  // "'text'" with " disabled", " checked" or " unchecked", " [Ctrl+Q]"; "---" for a separator;
  // submenu entries indented by two spaces. Hidden entries are left out.
  std::optional<std::string> menu_outline();
  // The bus name of the registered item; nothing before an item registered.
  std::optional<std::string> item_service();
  // Clicks the first menu entry (at any depth) with this text; false when there is none.
  bool click(const std::string& text);
  // Shows the item's menu as a panel that draws it does when its icon is clicked: tells the menu
  // (AboutToShow and the "opened" event of its root, over D-Bus), then holds the keyboard of the
  // X display `display` as the drawn menu would. False when a step fails (the keyboard is then
  // not held).
  bool open_menu(const std::string& display);
  // Lets go of the keyboard and tells the menu it closed (its "closed" event).
  bool close_menu();

  struct Impl;

 private:
  explicit StatusNotifierHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::shell::testing
