// velto-tray-host: a desktop panel's tray on the session bus (DBUS_SESSION_BUS_ADDRESS), for trying
// Velto by hand on a private desktop as a user's panel would host it. It owns the
// StatusNotifier watcher, prints "item BUS-NAME MENU-PATH" once a tray icon registers (what
// velto-tray-panel takes to draw its menu), and stays until it is ended.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/shell/testing/status_notifier_host.h"

int main() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) {
    std::fprintf(stderr, "velto-tray-host: DBUS_SESSION_BUS_ADDRESS is not set\n");
    return 2;
  }
  std::string reason;
  auto host = velto::shell::testing::StatusNotifierHost::start(address, &reason);
  if (!host) {
    std::fprintf(stderr, "velto-tray-host: %s\n", reason.c_str());
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  bool told = false;
  const timespec tick{0, 200'000'000};
  while (sigtimedwait(&stop, nullptr, &tick) < 0) {
    if (told || !host->wait_for_item(std::chrono::milliseconds(0))) continue;
    const auto service = host->item_service();
    const auto menu = host->item_property("Menu");
    std::printf("item %s %s\n", service.value_or("?").c_str(), menu.value_or("?").c_str());
    std::fflush(stdout);
    told = true;
  }
  return 0;
}
