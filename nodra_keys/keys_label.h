#pragma once
// A binding's text as its keys read on a Linux keyboard, for what the user is shown and what the
// log says: "ctrl+option+space" is "Ctrl+Alt+Space", "command+k" is "Super+K",
// "ctrl_left+option_right+f5" is "Left Ctrl+Right Alt+F5". Any text is accepted, read piece by
// piece between the plus signs; an empty text gives an empty label.

#include <string>
#include <string_view>

namespace velto::nodra_keys {

std::string shortcut_keys_label(std::string_view binding);

}  // namespace velto::nodra_keys
