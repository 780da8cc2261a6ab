#pragma once
// Whether one of this process's own GTK menus is open, such as the tray's menu where no panel
// draws it (an XEmbed tray). GTK grabs the keyboard for an open menu, and the keyboard-grab watch,
// which cannot tell from X who holds a grab, would take it for another program's. The GTK shell
// reports its menus here; any thread may ask.

#include <cstddef>

namespace velto::shell {

bool own_popup_open();

// How many of the process's menus are open now (the shell's main thread).
void note_own_popups(size_t open);

}  // namespace velto::shell
