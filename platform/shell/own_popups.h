#pragma once
// Whether one of this process's own menus is open: the tray's menu when the process draws it
// itself, a page's drop-down list or context menu. GTK grabs the keyboard for such a menu, and the
// keyboard-grab watch, which cannot tell from X who holds a grab, would take it for another
// program's. The GTK shell reports its menus here; any thread may ask.

#include <cstddef>

namespace velto::shell {

bool own_popup_open();

// How many of the process's menus are open now (the shell's main thread).
void note_own_popups(size_t open);

}  // namespace velto::shell
