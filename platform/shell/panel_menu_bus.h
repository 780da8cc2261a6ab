#pragma once
// The tray's menu as a desktop panel shows it: the panel reads the menu over the menu protocol
// (com.canonical.dbusmenu) and draws it itself, holding the keyboard while it is open, and tells
// the menu when it shows it and when it closes. A filter on the session bus connection that
// exports the menu reads those calls (AboutToShow, AboutToShowGroup, Event, EventGroup) as they
// arrive and reports them to own_popups.h, before the menu's server answers them.

#include <gio/gio.h>

namespace velto::shell {

// Installs the filter on `bus` (once per connection; a null bus is ignored).
void watch_panel_menus(GDBusConnection* bus);

// What the filter does with one incoming message: a menu protocol call is reported, anything
// else is left alone. Any thread.
void note_panel_menu_call(GDBusMessage* message);

}  // namespace velto::shell
