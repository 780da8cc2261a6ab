#pragma once
// This process's own menus, for the keyboard-grab watch, which cannot tell from X who holds a
// grab and would take a menu's grab for another program's: GTK grabs the keyboard for every menu
// it opens (the tray's menu where no panel draws it, an XEmbed tray), and so does a desktop panel
// that draws the tray's menu itself from the menu protocol (com.canonical.dbusmenu), where the
// grab is the panel's but the menu is ours. The GTK shell reports both here; any thread may ask.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velto::shell {

struct OwnMenuState {
  // A GTK menu of the process is mapped now.
  bool menu_open = false;
  // Sequence numbers (0: none yet), from one counter: a panel's latest showing of the tray's
  // menu (the protocol's AboutToShow or its "opened" event), and the latest close that ended a
  // showing (its "closed" event for the last entry the panel had open). A showing newer than
  // the latest close is one the panel has not said it ended; panels that only ask AboutToShow
  // never say so, and their menu's grab ends with the menu.
  uint64_t panel_shown = 0;
  uint64_t panel_closed = 0;
};

OwnMenuState own_menu_state();

// How many of the process's GTK menus are open now (the shell's main thread).
void note_own_popups(size_t open);

// What a panel (its bus name `sender`) told the tray's menu over the menu protocol: it is about
// to show it (AboutToShow), or the event `name` for the entry `id` ("opened", "closed"; other
// events such as "clicked" change nothing). Any thread.
void note_panel_menu_about_to_show(const std::string& sender);
void note_panel_menu_event(const std::string& sender, int32_t id, const std::string& name);

}  // namespace velto::shell
