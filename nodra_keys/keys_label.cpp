/*
 * Turns a stored binding into the label a user reads by splitting at plus signs, moving a side
 * suffix to the front and renaming modifiers for Linux; other pieces only get a capital first
 * letter.
 */
#include "nodra_keys/keys_label.h"

#include <cctype>

namespace velto::nodra_keys {

std::string shortcut_keys_label(std::string_view binding) {
  std::string out;
  size_t start = 0;
  while (start <= binding.size()) {
    size_t end = binding.find('+', start);
    if (end == std::string::npos) end = binding.size();
    std::string part(binding.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    std::string side;
    // The size test leaves a bare "_left" whole, so the piece is never empty when name[0] is read
    // below.
    if (part.size() > 5 && part.ends_with("_left"))
      side = "Left ", part.resize(part.size() - 5);
    else if (part.size() > 6 && part.ends_with("_right"))
      side = "Right ", part.resize(part.size() - 6);
    std::string name;
    if (part == "option" || part == "alt")
      name = "Alt";
    else if (part == "command" || part == "cmd" || part == "super" || part == "meta")
      name = "Super";
    else if (part == "ctrl" || part == "control")
      name = "Ctrl";
    else if (part == "fn")
      name = "fn";
    else {
      name = part;
      name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
    }
    if (!out.empty()) out += '+';
    out += side + name;
  }
  return out;
}

}  // namespace velto::nodra_keys
