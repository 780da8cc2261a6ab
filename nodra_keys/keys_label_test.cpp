/*
 * Checks shortcut_keys_label against fixed pairs of binding and label: renamed modifiers, side
 * suffixes moved to the front, a lone key, and the empty text with its empty label.
 */
#include "nodra_keys/keys_label.h"

#include <gtest/gtest.h>

namespace velto::nodra_keys {
namespace {

TEST(KeysLabel, ShortcutKeysReadAsOnTheKeyboard) {
  struct Case {
    const char* binding;
    const char* label;
  } cases[] = {{"option+space", "Alt+Space"}, {"ctrl+option+shift+space", "Ctrl+Alt+Shift+Space"},
               {"command+k", "Super+K"},      {"ctrl_left+option_right+f5", "Left Ctrl+Right Alt+F5"},
               {"escape", "Escape"},          {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(shortcut_keys_label(c.binding), c.label) << c.binding;
}

}  // namespace
}  // namespace velto::nodra_keys
