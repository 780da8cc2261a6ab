// Dispatch of presses and releases: the two dictation bindings go to the coordinator with the
// settings of that moment, "cancel" acts only on a press while recording, other ids run their
// action, and what cannot be delivered is logged.
#include "shortcut/handler.h"

#include <gtest/gtest.h>

#include "shortcut/testing/shortcut_fixture.h"
#include "support/log_capture.h"

namespace velto::shortcut {
namespace {

using testing::ShortcutFixture;

// Every case gets a fresh fixture, so no input or recording flag carries over to the next one. The
// target writes each call it receives as a line of text, and the whole list is compared in order:
// an extra or swapped call fails the case just as a missing one does.
TEST(ShortcutDispatch, EventsReachTheCoordinatorOrTheirAction) {
  struct Case {
    const char* name;
    // Three states matter here: true while recording, false while idle, and nullopt before a
    // recording manager exists. The handler treats the last two alike, through value_or(false).
    std::optional<bool> recording;
    std::vector<std::tuple<const char*, const char*, bool>> events;  // id, hotkey, pressed
    std::vector<std::string> expected;
  };
  // The expected "hold_or_toggle 300" comes from the settings the fixture starts with, since no
  // case changes them; a new default for either setting has to be followed here.
  const Case cases[] = {
      {"press and release of transcribe are two inputs",
       false,
       {{"transcribe", "option+space", true}, {"transcribe", "option+space", false}},
       {"input transcribe option+space pressed hold_or_toggle 300",
        "input transcribe option+space released hold_or_toggle 300"}},
      {"the post-processing binding goes to the coordinator too",
       false,
       {{"transcribe_with_post_process", "option+shift+space", true}},
       {"input transcribe_with_post_process option+shift+space pressed hold_or_toggle 300"}},
      {"cancel while nothing records does nothing", false, {{"cancel", "escape", true}}, {}},
      {"cancel before the recording manager exists does nothing", std::nullopt, {{"cancel", "escape", true}}, {}},
      {"cancel while recording: its press starts the action, its release nothing",
       true,
       {{"cancel", "escape", true}, {"cancel", "escape", false}},
       {"start cancel escape"}},
      {"test: press starts, release stops",
       false,
       {{"test", "f13", true}, {"test", "f13", false}},
       {"start test f13", "stop test f13"}},
  };
  for (const auto& c : cases) {
    ShortcutFixture f;
    f.target->recording_flag = c.recording;
    for (const auto& [id, hotkey, pressed] : c.events) handle_shortcut_event(*f.app, id, hotkey, pressed);
    EXPECT_EQ(f.target->entries(), c.expected) << c.name;
  }
}

// The setting changes between a press and its release, so a copy kept from the press would show up
// as 300 in the second line. The release must carry 750, while the activation mode, left
// untouched, stays push_to_talk in both.
TEST(ShortcutDispatch, SettingsAreReadAtEachEvent) {
  ShortcutFixture f([](settings::AppSettings& s) { s.shortcut_activation = settings::ShortcutActivation::PushToTalk; });
  handle_shortcut_event(*f.app, "transcribe", "option+space", true);
  f.change([](settings::AppSettings& s) { s.hold_threshold_ms = 750; });
  handle_shortcut_event(*f.app, "transcribe", "option+space", false);
  EXPECT_EQ(f.target->entries(), (std::vector<std::string>{"input transcribe option+space pressed push_to_talk 300",
                                                           "input transcribe option+space released push_to_talk 750"}));
}

// Covers both ways an event can fail: an id with no entry in the action table, and a dictation
// binding while post_input answers false. The hotkey goes in as "f5" and is expected in the log as
// "F5", because the warning uses the display label.
TEST(ShortcutDispatch, UndeliverableEventsAreLogged) {
  testing_support::LogCapture logs;
  ShortcutFixture f;
  handle_shortcut_event(*f.app, "nothing", "f5", true);
  handle_shortcut_event(*f.app, "nothing", "f5", false);
  f.target->coordinator = false;
  handle_shortcut_event(*f.app, "transcribe", "option+space", true);
  EXPECT_TRUE(logs.contains("No action defined in ACTION_MAP for shortcut ID 'nothing'. Shortcut: 'F5', Pressed: true"));
  EXPECT_TRUE(logs.contains("No action defined in ACTION_MAP for shortcut ID 'nothing'. Shortcut: 'F5', Pressed: false"));
  EXPECT_TRUE(logs.contains("TranscriptionCoordinator is not initialized"));
  // Failed deliveries must leave no trace in the target, so the count of 1 at the end can only
  // come from the last press.
  EXPECT_TRUE(f.target->entries().empty());
  // Once the coordinator exists the next event goes through.
  f.target->coordinator = true;
  handle_shortcut_event(*f.app, "transcribe", "option+space", true);
  EXPECT_EQ(f.target->entries().size(), 1u);
}

}  // namespace
}  // namespace velto::shortcut
