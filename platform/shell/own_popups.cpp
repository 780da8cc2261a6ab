#include "platform/shell/own_popups.h"

#include <atomic>
#include <map>
#include <set>

#include "utils/mutex.h"

namespace velto::shell {
namespace {

std::atomic<size_t> g_open{0};

// What the panels told the tray's menu.
class PanelMenus {
 public:
  void about_to_show() {
    MutexLock lock(mu_);
    shown_ = ++sequence_;
  }
  void event(const std::string& sender, int32_t id, const std::string& name) {
    MutexLock lock(mu_);
    if (name == "opened") {
      open_[sender].insert(id);
      shown_ = ++sequence_;
    } else if (name == "closed") {
      // A submenu closing leaves its panel's showing open while the menu it came from is.
      auto it = open_.find(sender);
      if (it != open_.end()) {
        it->second.erase(id);
        if (!it->second.empty()) return;
        open_.erase(it);
      }
      closed_ = ++sequence_;
    }
  }
  void read(OwnMenuState& into) {
    MutexLock lock(mu_);
    into.panel_shown = shown_;
    into.panel_closed = closed_;
  }

 private:
  Mutex mu_;
  uint64_t sequence_ VELTO_GUARDED_BY(mu_) = 0;
  uint64_t shown_ VELTO_GUARDED_BY(mu_) = 0;
  uint64_t closed_ VELTO_GUARDED_BY(mu_) = 0;
  // The entries each panel said it opened and has not said it closed.
  std::map<std::string, std::set<int32_t>> open_ VELTO_GUARDED_BY(mu_);
};

PanelMenus& panel_menus() {
  static PanelMenus menus;
  return menus;
}

}  // namespace

OwnMenuState own_menu_state() {
  OwnMenuState s;
  s.menu_open = g_open.load(std::memory_order_acquire) > 0;
  panel_menus().read(s);
  return s;
}

void note_own_popups(size_t open) { g_open.store(open, std::memory_order_release); }

void note_panel_menu_about_to_show(const std::string&) { panel_menus().about_to_show(); }

void note_panel_menu_event(const std::string& sender, int32_t id, const std::string& name) {
  panel_menus().event(sender, id, name);
}

}  // namespace velto::shell
