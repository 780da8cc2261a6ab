// The shell service's back end: its checks and their texts, its parser, registration through a
// fake key grabber, and presses and releases reaching the dispatcher once each.
#include "shortcut/shell_shortcut.h"

#include <gtest/gtest.h>

#include "shortcut/testing/shortcut_fixture.h"

namespace velto::shortcut {
namespace {

using platform::keyboard::KeyCombo;
using testing::ShortcutFixture;
namespace kb = platform::keyboard;

const char* kFnMessage = "The 'fn' key is not supported by the shell's global shortcuts.";
const char* kMainKeyMessage =
    "The shell's global shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers.";

TEST(ShellShortcutChecks, ValidationTexts) {
  const std::pair<const char*, std::string> cases[] = {
      {"", "Shortcut cannot be empty"},
      {"   ", "Shortcut cannot be empty"},
      {"fn+space", kFnMessage},
      {"Function+A", kFnMessage},
      {"ctrl+shift", kMainKeyMessage},
      {"Option", kMainKeyMessage},
      {"command+alt", kMainKeyMessage},
      {"ctrl+", "Failed to parse shortcut 'ctrl+': found an empty part in \"ctrl+\""},
      {"option", kMainKeyMessage},
      {"ctrl_left+a", "Failed to parse shortcut 'ctrl_left+a': \"ctrl_left\" is not a key"},
      {"ctrl+a+b", "Failed to parse shortcut 'ctrl+a+b': \"ctrl+a+b\" names more than one key"},
      {"ctrl+mouseleft", "Failed to parse shortcut 'ctrl+mouseleft': the key \"mouseleft\" cannot be grabbed on this system"},
      {"ctrl+bogus", "Failed to parse shortcut 'ctrl+bogus': \"bogus\" is not a key"},
  };
  for (const auto& [text, message] : cases) {
    Status s = validate_shell_shortcut(text);
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.error(), message) << text;
  }
  for (const char* ok : {"option+space", "Alt+Shift+Space", "CmdOrCtrl+K", "super+f5", "escape", " ctrl + a "})
    EXPECT_TRUE(validate_shell_shortcut(ok).ok()) << ok;
}

TEST(ShellShortcutChecks, ParserAndCanonicalText) {
  const std::tuple<const char*, uint8_t, uint16_t, const char*> cases[] = {
      {"option+space", kb::kAltGroup, KEY_SPACE, "alt+space"},
      {"Shift+Alt+Space", kb::kAltGroup | kb::kShiftGroup, KEY_SPACE, "alt+shift+space"},
      {"commandorcontrol+k", kb::kCtrlGroup, KEY_K, "ctrl+k"},
      {"win+control+keypadenter", kb::kCtrlGroup | kb::kSuperGroup, KEY_KPENTER, "ctrl+super+keypadenter"},
      {"escape", 0, KEY_ESC, "escape"},
  };
  for (const auto& [text, groups, key, canonical] : cases) {
    auto parsed = GlobalShortcutService::parse(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, (ShellShortcut{groups, key})) << text;
    EXPECT_EQ(GlobalShortcutService::canonical_text(*parsed), canonical);
  }
}

settings::ShortcutBinding binding(const char* id, const char* text) { return {id, id, "", text, text}; }

TEST(ShellShortcutBackend, RegisterRoutesPressesAndReleasesOnce) {
  ShortcutFixture f;
  ASSERT_TRUE(register_shell_shortcut(*f.app, binding("transcribe", "option+space")).ok());
  const KeyCombo combo{KEY_SPACE, kb::kAltGroup};
  EXPECT_EQ(f.shell_grabs(), (std::set<KeyCombo>{combo}));
  EXPECT_TRUE(f.grabber->deliver(combo, true));
  EXPECT_TRUE(f.grabber->deliver(combo, false));
  EXPECT_EQ(f.target->entries(), (std::vector<std::string>{"input transcribe alt+space pressed hold_or_toggle 300",
                                                           "input transcribe alt+space released hold_or_toggle 300"}));
  ASSERT_TRUE(unregister_shell_shortcut(*f.app, binding("transcribe", "option+space")).ok());
  EXPECT_TRUE(f.shell_grabs().empty());
  EXPECT_FALSE(f.grabber->deliver(combo, true));
}

TEST(ShellShortcutBackend, RefusalsLeaveTheServiceAsItWas) {
  ShortcutFixture f;
  ASSERT_TRUE(register_shell_shortcut(*f.app, binding("transcribe", "option+space")).ok());
  // The same shortcut written differently is the same shortcut.
  Status dup = register_shell_shortcut(*f.app, binding("test", "Alt+Space"));
  EXPECT_EQ(dup.error(), "Shortcut 'Alt+Space' is already in use");
  EXPECT_TRUE(f.grabber->deliver({KEY_SPACE, kb::kAltGroup}, true));
  EXPECT_EQ(f.target->entries().size(), 1u);  // still the first binding's

  f.grabber->held_elsewhere.insert({KEY_K, kb::kCtrlGroup});
  Status held = register_shell_shortcut(*f.app, binding("test", "ctrl+k"));
  EXPECT_EQ(held.error(), "Couldn't register shortcut 'Ctrl+K': the key combination is held by another program");
  EXPECT_FALSE(f.app->shell().is_registered({kb::kCtrlGroup, KEY_K}));

  Status bad = unregister_shell_shortcut(*f.app, binding("test", "ctrl+"));
  EXPECT_EQ(bad.error(), "Failed to parse shortcut 'ctrl+' for unregistration: found an empty part in \"ctrl+\"");
  Status absent = unregister_shell_shortcut(*f.app, binding("test", "ctrl+j"));
  EXPECT_EQ(absent.error(), "Failed to unregister shortcut 'ctrl+j': the shortcut is not registered");
  EXPECT_EQ(f.shell_grabs(), (std::set<KeyCombo>{{KEY_SPACE, kb::kAltGroup}}));

  Status invalid = register_shell_shortcut(*f.app, binding("test", "fn+space"));
  EXPECT_EQ(invalid.error(), kFnMessage);
}

TEST(ShellShortcutBackend, AServiceWithoutADisplayRefusesWithTheReason) {
  auto service = GlobalShortcutService::create([](platform::keyboard::KeyGrabber::Listener) {
    return Result<std::unique_ptr<platform::keyboard::KeyGrabber>>(make_error("cannot open the X display :9"));
  });
  Status s = service->register_shortcut({kb::kAltGroup, KEY_SPACE}, [](const ShellShortcut&, bool) {});
  EXPECT_EQ(s.error(), "cannot open the X display :9");
}

}  // namespace
}  // namespace velto::shortcut
