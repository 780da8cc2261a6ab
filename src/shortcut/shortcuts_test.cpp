// Shortcut management over a fake keyboard tap (the hook) and a fake key grabber (the shell
// service), with a real settings store: start-up and its fallback, binding changes and their
// outcomes, suspend and resume, the cancel binding, the implementation switch and capture.
#include "shortcut/shortcuts.h"

#include "shortcut/bindings.h"

#include <gtest/gtest.h>

#include "shortcut/nodra_keys.h"
#include "shortcut/testing/shortcut_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace velto::shortcut {
namespace {

using platform::keyboard::KeyCombo;
using settings::AppSettings;
using settings::KeyboardImplementation;
using testing::ShortcutFixture;
namespace kb = platform::keyboard;

// These two setters are passed by name, both as the fixture's set-up argument and (this one) to
// f.change, so they must keep the void(AppSettings&) signature.
void post_process_on(AppSettings& s) { s.post_process_enabled = true; }
void use_shell(AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::Shell; }

// Looks the id up with at(), which throws for an id that is not stored instead of adding an empty
// binding. Callers with a possibly unknown id check count() first.
std::string stored(ShortcutFixture& f, const std::string& id) { return f.settings().bindings.at(id).current_binding; }

// Runs start-up twice on one app. The second call has to stop before any work: the Secure Input
// reconciliation stays at one run and no second tap opens, since two taps would report each key
// twice.
TEST(ShortcutStartUp, TheHookRegistersTheActiveBindingsOnce) {
  testing_support::LogCapture logs;
  ShortcutFixture f;
  initialize_shortcuts(*f.app);
  // "transcribe" only: post-processing is off, and "cancel" waits for a dictation.
  EXPECT_TRUE(f.tap->grabs_key(KEY_SPACE));
  EXPECT_FALSE(f.tap->grabs_key(KEY_ESC));
  f.tap->key(KEY_LEFTALT, true);
  f.tap->key(KEY_SPACE, true);
  // grabs_key asks about the key alone; grabbed_press also names the modifiers, so this shows that
  // Space is taken together with Alt and not merely taken.
  EXPECT_EQ(f.tap->grabbed_press(KEY_SPACE, kb::kAltGroup), std::optional<bool>(true));
  f.tap->key(KEY_SPACE, false);
  f.tap->key(KEY_LEFTALT, false);
  // Expects one entry for the press and one for the release, in that order, each with the
  // binding's id and its stored text.
  EXPECT_EQ(f.target->wait_for(2), (std::vector<std::string>{"input transcribe option+space pressed hold_or_toggle 300",
                                                             "input transcribe option+space released hold_or_toggle 300"}));
  initialize_shortcuts(*f.app);
  EXPECT_TRUE(logs.contains("Shortcuts already initialized"));
  EXPECT_EQ(f.reconciled.load(), 1);
  EXPECT_EQ(f.tap->open_taps(), 1u);
}

TEST(ShortcutStartUp, AHookThatCannotStartFallsBackToTheShellAndSavesIt) {
  testing_support::LogCapture logs;
  // The second argument is the error with which the fake tap refuses to open. The log line
  // expected below wraps that text once for each layer it passes through.
  ShortcutFixture f(nullptr, "the X server lacks XInput 2.2");
  initialize_shortcuts(*f.app);
  EXPECT_TRUE(logs.contains("Failed to initialize nodra-keys shortcuts: Failed to create HotkeyManager: Failed to "
                            "create event tap: the X server lacks XInput 2.2"));
  // The fallback has to be saved as well as used, because registration reads the settings afresh
  // and would otherwise keep addressing the hook that did not start.
  EXPECT_EQ(f.settings().keyboard_implementation, KeyboardImplementation::Shell);
  EXPECT_EQ(f.shell_grabs(), (std::set<KeyCombo>{{KEY_SPACE, kb::kAltGroup}}));
  // No state object stays behind after the failed start, so later hook requests answer
  // "NodraKeysState not initialized" instead of reaching a dead manager.
  EXPECT_EQ(f.app->nodra_keys_state(), nullptr);
  EXPECT_EQ(get_keyboard_implementation(*f.app), "shell");
}

// Here the shell service cannot start either, so falling back gains nothing and the saved choice
// must stay NodraKeys. The dependencies are put together directly so that both ways of opening the
// keyboard fail.
TEST(ShortcutStartUp, WithoutADisplayTheChoiceOfTheHookIsKept) {
  testing_support::LogCapture logs;
  settings::SettingsStore::Options o;
  // Declared before the store and the app and therefore destroyed after them, so the directory of
  // the settings file outlives whatever may still write to it.
  testing_support::TempDir dir;
  o.path = dir.path() / settings::kSettingsStoreFileName;
  o.credentials = std::make_shared<credentials::InMemoryCredentialStore>();
  o.auto_save_delay = std::chrono::milliseconds(0);
  auto store = settings::SettingsStore::open(std::move(o)).value();
  ShortcutAppDeps deps;
  // The callbacks capture the store by value and share its ownership, so it stays alive for as
  // long as the app holds them.
  deps.get_settings = [store] { return store->get_settings(); };
  deps.default_settings = [] { return settings::default_settings(); };
  deps.update_settings = [store](const std::function<Status(AppSettings&)>& change) {
    return store->try_update_settings(change);
  };
  deps.events = std::make_shared<shell::NullEmitter>();
  deps.target = std::make_shared<testing::RecordingTarget>();
  // Runs the task at once on the calling thread, so nothing is left queued when the checks below
  // read the log and the store.
  deps.spawn = [](std::function<void()> task) { task(); };
  deps.open_tap = [](kb::TapHandler&) -> Result<std::unique_ptr<kb::KeyTap>> {
    return make_error("cannot open the X display $DISPLAY");
  };
  deps.shell = GlobalShortcutService::create([](kb::KeyGrabber::Listener) {
    return Result<std::unique_ptr<kb::KeyGrabber>>(make_error("cannot open the X display $DISPLAY"));
  });
  ShortcutApp app(std::move(deps));
  initialize_shortcuts(app);
  EXPECT_TRUE(logs.contains("No global shortcuts in this run: cannot open the X display $DISPLAY"));
  // initialize_shortcuts returns nothing, so the outcome can be read only from the log and from
  // the setting that was left alone.
  EXPECT_EQ(store->get_settings().keyboard_implementation, KeyboardImplementation::NodraKeys);
}

TEST(ShortcutStartUp, TheShellRegistersTheActiveBindings) {
  // With post-processing on, both dictation bindings are active: "option+space" becomes Space with
  // the Alt group, and "option+shift+space" becomes Space with the Alt and Shift groups.
  ShortcutFixture f([](AppSettings& s) {
    use_shell(s);
    post_process_on(s);
  });
  initialize_shortcuts(*f.app);
  EXPECT_EQ(f.shell_grabs(),
            (std::set<KeyCombo>{{KEY_SPACE, kb::kAltGroup}, {KEY_SPACE, kb::kAltGroup | kb::kShiftGroup}}));
  // With the shell active the hook is not started at all; a tap opened here would watch the
  // keyboard for nothing.
  EXPECT_FALSE(f.tap->open());
}

TEST(NodraKeysBackend, RequestsAndASecondStart) {
  ShortcutFixture f;
  // Before start-up there is no manager to ask, so the request fails with a text and does not
  // start the hook on its own.
  EXPECT_EQ(register_nodra_keys_shortcut(*f.app, {"test", "Test", "", "f13", "f13"}).error(),
            "NodraKeysState not initialized");
  initialize_shortcuts(*f.app);
  // Removing a binding that was never registered counts as success. suspend_all_shortcuts relies
  // on such calls being harmless, because it goes over the post-processing binding even while that
  // one is not registered.
  EXPECT_TRUE(unregister_nodra_keys_shortcut(*f.app, {"test", "Test", "", "f13", "f13"}).ok());  // never registered
  EXPECT_EQ(register_nodra_keys_shortcut(*f.app, {"test", "Test", "", "ctrl+foo", "ctrl+foo"}).error(),
            "Failed to parse hotkey 'ctrl+foo': Unknown key: foo");
  // A second start leaves the running hook alone: still one tap, and it keeps working.
  ASSERT_TRUE(init_nodra_keys_shortcuts(*f.app).ok());
  EXPECT_EQ(f.tap->open_taps(), 1u);
  f.tap->key(KEY_LEFTALT, true);
  f.tap->key(KEY_SPACE, true);
  EXPECT_EQ(f.target->wait_for(1).size(), 1u);
}

// Each row makes one change on a freshly started hook and checks three things: the answer, the
// stored text, and which keys are grabbed afterwards. The three can differ, for instance when a
// binding is stored but not registered.
TEST(ShortcutChange, Outcomes) {
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> setup;
    const char* id;
    const char* text;
    // Compared as text, so the order of the JSON members counts too; to_json returns an
    // ordered_json to keep it fixed.
    std::string expected;  // "rejected: <text>" or the response's JSON
    // Left empty for an id that is in no stored binding; the loop then skips the comparison.
    std::string stored_text;
    std::vector<uint16_t> grabbed;      // keys the hook grabs afterwards
    // Matched by key without modifiers. In the "a new hotkey" row Space cannot be listed here:
    // post-processing is on, and "option+shift+space" still holds that key after "transcribe" has
    // moved to Ctrl+K.
    std::vector<uint16_t> not_grabbed;  // keys it must not grab
  };
  const Case cases[] = {
      {"blank text", post_process_on, "transcribe", "   ", "rejected: Binding cannot be empty", "option+space",
       {KEY_SPACE}, {}},
      {"text the hook cannot parse: the old one stays", post_process_on, "transcribe", "ctrl+foo",
       "rejected: Invalid shortcut for NodraKeys: Unknown key: foo", "option+space", {KEY_SPACE}, {}},
      {"a new hotkey", post_process_on, "transcribe", "ctrl+k",
       R"j({"success":true,"binding":{"id":"transcribe","name":"Transcribe","description":"Converts your speech into text.","default_binding":"option+space","current_binding":"ctrl+k"},"error":null})j",
       "ctrl+k", {KEY_K}, {}},
      {"cancel is checked before it is stored", nullptr, "cancel", "ctrl+foo",
       "rejected: Invalid shortcut for NodraKeys: Unknown key: foo", "escape", {}, {}},
      {"cancel is stored, registered only by a dictation", nullptr, "cancel", "ctrl+q",
       R"j({"success":true,"binding":{"id":"cancel","name":"Cancel","description":"Cancels the current recording.","default_binding":"escape","current_binding":"ctrl+q"},"error":null})j",
       "ctrl+q", {}, {KEY_Q, KEY_ESC}},
      {"post-processing binding while post-processing is off: stored, not registered", nullptr,
       "transcribe_with_post_process", "ctrl+p",
       R"j({"success":true,"binding":{"id":"transcribe_with_post_process","name":"Transcribe with Post-Processing","description":"Converts your speech into text and applies AI post-processing.","default_binding":"option+shift+space","current_binding":"ctrl+p"},"error":null})j",
       "ctrl+p", {}, {KEY_P}},
      {"post-processing binding is still checked while off", nullptr, "transcribe_with_post_process", "a+b",
       "rejected: Invalid shortcut for NodraKeys: Invalid hotkey format: Multiple keys specified: already have a key, "
       "found 'b'",
       "option+shift+space", {}, {}},
      {"an id found nowhere", nullptr, "dance", "ctrl+d",
       R"j({"success":false,"binding":null,"error":"Binding with id 'dance' not found in defaults"})j", "", {},
       {KEY_D}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so that a binding stored or registered by one row cannot
    // influence the next.
    ShortcutFixture f(c.setup);
    initialize_shortcuts(*f.app);
    auto r = change_binding(*f.app, c.id, c.text);
    // Keeps the two kinds of failure apart. Refused text comes back as an error of the Result,
    // while an unknown id gives an ok Result whose response says success false.
    std::string got = r.ok() ? to_json(r.value()).dump() : "rejected: " + r.error();
    EXPECT_EQ(got, c.expected);
    // For "dance" there is nothing stored, and stored() would throw.
    if (f.settings().bindings.count(c.id)) {
      EXPECT_EQ(stored(f, c.id), c.stored_text);
    }
    for (uint16_t k : c.grabbed) EXPECT_TRUE(f.tap->grabs_key(k)) << k;
    for (uint16_t k : c.not_grabbed) EXPECT_FALSE(f.tap->grabs_key(k)) << k;
  }
}

// "escape" parses, so validation lets it through and the conflict shows up only at registration.
// That is why the call is ok() with success false, and why the old hotkey, already given up by
// then, has to be registered again.
TEST(ShortcutChange, AHotkeyAnotherBindingHoldsIsRefusedAndTheOldOneRegisteredAgain) {
  ShortcutFixture f;
  // Ids count up from 0 in order of registration. The message expected below contains HotkeyId(1),
  // so registering one more binding at start-up would change that text.
  initialize_shortcuts(*f.app);  // "transcribe" is HotkeyId(0)
  ASSERT_TRUE(register_nodra_keys_shortcut(*f.app, {"test", "Test", "", "escape", "escape"}).ok());  // HotkeyId(1)
  auto r = change_binding(*f.app, "transcribe", "escape");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_json(r.value()).dump(),
            R"j({"success":false,"binding":null,"error":"Failed to register shortcut: Failed to register hotkey: Hotkey already registered: Escape (id: HotkeyId(1))"})j");
  EXPECT_EQ(stored(f, "transcribe"), "option+space");
  // Fires the old hotkey for real: the stored text alone would not show that the hook took it back
  // after the refusal.
  f.tap->key(KEY_LEFTALT, true);
  f.tap->key(KEY_SPACE, true);
  f.tap->key(KEY_SPACE, false);
  f.tap->key(KEY_LEFTALT, false);
  EXPECT_EQ(f.target->wait_for(2).size(), 2u);
}

// Alt+Space is another program's when the hook starts, and that program lets go of it: a press
// of the binding (which the hook still sees) or a recheck finds it free and the hook takes it.
TEST(HeldShortcuts, ABindingAnotherProgramLetGoOfIsFoundFreeByAPressOrARecheck) {
  // Names the left Alt only, the side that is pressed further down.
  const platform::keyboard::KeyGrab alt_space{KEY_SPACE, platform::keyboard::kLeftAlt};
  struct Case {
    const char* name;
    bool press;
  } cases[] = {{"pressing the binding", true}, {"a recheck", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortcutFixture f;
    {
      // The lock covers only the edit of held_elsewhere. It ends with this block, before start-up
      // begins to use the tap.
      std::lock_guard lock(f.tap->mu);
      f.tap->held_elsewhere = {alt_space};
    }
    initialize_shortcuts(*f.app);
    // An assertion, because the rest proves nothing unless the binding really started out as held
    // by another program.
    ASSERT_EQ(f.app->held_bindings(), std::vector<std::string>{"transcribe"});
    {
      // The hook is running by now and may read the list from its own thread, so clearing it needs
      // the lock as well.
      std::lock_guard lock(f.tap->mu);
      f.tap->held_elsewhere.clear();
    }
    if (c.press) {
      f.tap->key(KEY_LEFTALT, true);
      f.tap->key(KEY_SPACE, true);
      f.tap->key(KEY_SPACE, false);
      f.tap->key(KEY_LEFTALT, false);
    } else {
      recheck_held_bindings(*f.app);
    }
    // Polled for up to ten seconds, so the hook may still be taking the key after the press or the
    // recheck has returned.
    EXPECT_TRUE(testing_support::eventually([&] { return f.app->held_bindings().empty(); }, std::chrono::seconds(10)));
    const auto grabs = f.tap->current_grabs();
    // Exactly one grab: the retry has to add the one that was missing without doubling it.
    EXPECT_EQ(std::count(grabs.begin(), grabs.end(), alt_space), 1);
  }
}

TEST(ShortcutChange, AChangedBindingFiresAndResetBringsTheDefaultBack) {
  ShortcutFixture f;
  initialize_shortcuts(*f.app);
  // "ctrl_right" asks for one side of Ctrl, unlike "ctrl", which accepts either. The F13 press
  // with the left Ctrl below must therefore not count.
  ASSERT_TRUE(change_binding(*f.app, "transcribe", "ctrl_right+f13").ok());
  f.tap->key(KEY_LEFTCTRL, true);
  f.tap->key(KEY_F13, true);  // the wrong side
  f.tap->key(KEY_F13, false);
  f.tap->key(KEY_LEFTCTRL, false);
  f.tap->key(KEY_RIGHTCTRL, true);
  f.tap->key(KEY_F13, true);
  f.tap->key(KEY_F13, false);
  f.tap->key(KEY_RIGHTCTRL, false);
  EXPECT_EQ(f.target->wait_for(2),
            (std::vector<std::string>{"input transcribe ctrl_right+f13 pressed hold_or_toggle 300",
                                      "input transcribe ctrl_right+f13 released hold_or_toggle 300"}));
  // Goes through change_binding with the default text, so F13 is given up and "option+space"
  // registered just as with a change made by hand.
  auto reset = reset_binding(*f.app, "transcribe");
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(reset.value().binding->current_binding, "option+space");
  EXPECT_EQ(stored(f, "transcribe"), "option+space");
  EXPECT_FALSE(f.tap->grabs_key(KEY_F13));
  // An unknown id is an error of the Result here, whereas change_binding answers it with success
  // false and a text that ends in "in defaults".
  EXPECT_EQ(reset_binding(*f.app, "dance").error(), "Binding with id 'dance' not found");
}

// Shows that a change is applied to the settings as they are at the moment of saving. If
// change_binding wrote back a copy read before the registration, the 77 saved in between would be
// lost.
TEST(ShortcutChange, ASettingSavedDuringTheRegistrationIsKept) {
  ShortcutFixture f(use_shell);
  initialize_shortcuts(*f.app);
  // Another command saves a setting while the registration waits for the service.
  f.grabber->on_grab = [&](const KeyCombo&) { f.change([](AppSettings& s) { s.paste_delay_ms = 77; }); };
  // The call that triggers on_grab. The hook for it is set after start-up, so the grabs made there
  // do not touch the delay.
  ASSERT_TRUE(change_binding(*f.app, "transcribe", "ctrl+k").value().success);
  EXPECT_EQ(f.settings().paste_delay_ms, 77u);
  EXPECT_EQ(stored(f, "transcribe"), "ctrl+k");
}

TEST(ShortcutChange, AFailedRegistrationRestoresTheOldShellShortcut) {
  testing_support::LogCapture logs;
  ShortcutFixture f(use_shell);
  initialize_shortcuts(*f.app);
  // Added after start-up, so only the change to "ctrl+k" meets the conflict. The text parses,
  // hence an ok Result with success false.
  f.grabber->held_elsewhere.insert({KEY_K, kb::kCtrlGroup});
  auto r = change_binding(*f.app, "transcribe", "ctrl+k");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(
      to_json(r.value()).dump(),
      R"j({"success":false,"binding":null,"error":"Failed to register shortcut: Couldn't register shortcut 'Ctrl+K': the key combination is held by another program"})j");
  // Comparing the whole set shows both halves of the roll-back: Alt+Space is back, and nothing of
  // Ctrl+K remains.
  EXPECT_EQ(f.shell_grabs(), (std::set<KeyCombo>{{KEY_SPACE, kb::kAltGroup}}));
  EXPECT_EQ(stored(f, "transcribe"), "option+space");
  // The shell refuses modifier-only texts: rejected with its text, the old one registered again.
  auto modifier_only = change_binding(*f.app, "transcribe", "ctrl+shift");
  EXPECT_EQ(modifier_only.error(),
            "The shell's global shortcuts must include a main key (letter, number, F-key, etc.) in addition to "
            "modifiers.");
  EXPECT_EQ(f.shell_grabs(), (std::set<KeyCombo>{{KEY_SPACE, kb::kAltGroup}}));
  EXPECT_TRUE(logs.contains("change_binding validation error:"));
}

TEST(ShortcutSuspend, SuspendTakesEverythingResumeOnlyTheActive) {
  ShortcutFixture f(post_process_on);
  initialize_shortcuts(*f.app);
  // Makes sure something was grabbed first; otherwise the empty list after suspending would mean
  // nothing.
  ASSERT_TRUE(f.tap->grabs_key(KEY_SPACE));
  suspend_all_shortcuts(*f.app);
  EXPECT_TRUE(f.tap->current_grabs().empty());
  // Changed while suspended, so resume must read the settings again and not restore the list of
  // what was registered before.
  f.change([](AppSettings& s) { s.post_process_enabled = false; });
  resume_all_shortcuts(*f.app);
  // "transcribe" (Alt+Space) is back; "transcribe_with_post_process" (Alt+Shift+Space) is not.
  f.tap->key(KEY_LEFTALT, true);
  EXPECT_EQ(f.tap->grabbed_press(KEY_SPACE, kb::kAltGroup), true);
  f.tap->key(KEY_LEFTSHIFT, true);
  // Both bindings use Space, so grabs_key would be true either way; only the press with Alt and
  // Shift tells them apart.
  EXPECT_EQ(f.tap->grabbed_press(KEY_SPACE, kb::kAltGroup | kb::kShiftGroup), false);
  // Modifiers are let go before the next step, so that the later Alt+Shift press starts with no
  // key held.
  f.tap->key(KEY_LEFTSHIFT, false);
  f.tap->key(KEY_LEFTALT, false);
  // Turning post-processing on registers its binding.
  f.change(post_process_on);
  // The flag is stored first, then applied, the same order as in the command that changes the
  // setting.
  apply_post_process_binding(*f.app, true);
  f.tap->key(KEY_LEFTALT, true);
  f.tap->key(KEY_LEFTSHIFT, true);
  EXPECT_EQ(f.tap->grabbed_press(KEY_SPACE, kb::kAltGroup | kb::kShiftGroup), true);
}

TEST(ShortcutCancel, RegisteredExactlyWhileADictationRecords) {
  ShortcutFixture f;
  initialize_shortcuts(*f.app);
  // Only records the wish and queues a task. The fixture holds tasks back until run_tasks, which
  // makes the moment in between visible.
  dictation_active_changed(*f.app, true);
  EXPECT_FALSE(f.tap->grabs_key(KEY_ESC));  // the task has not run yet
  f.run_tasks();
  EXPECT_TRUE(f.tap->grabs_key(KEY_ESC));
  f.target->recording_flag = true;
  f.tap->key(KEY_ESC, true);
  f.tap->key(KEY_ESC, false);
  // The cancel binding arrives as a "start" entry, unlike the dictation shortcuts, whose presses
  // and releases arrive as "input" entries.
  EXPECT_EQ(f.target->wait_for(1), (std::vector<std::string>{"start cancel escape"}));
  dictation_active_changed(*f.app, false);
  f.run_tasks();
  EXPECT_FALSE(f.tap->grabs_key(KEY_ESC));

  // Started and cancelled before the first task ran: both tasks see the final wish.
  dictation_active_changed(*f.app, true);
  dictation_active_changed(*f.app, false);
  // The two tasks are not merged. Each compares the registration with the wanted flag when it
  // runs, not when it was queued, so the first already finds the flag off and never takes Escape.
  EXPECT_EQ(f.queued_tasks(), 2u);
  f.run_tasks();
  EXPECT_FALSE(f.tap->grabs_key(KEY_ESC));

  // A cancel text changed during a dictation moves with the next task.
  dictation_active_changed(*f.app, true);
  f.run_tasks();
  ASSERT_TRUE(change_binding(*f.app, "cancel", "f13").value().success);
  // change_binding only checks and stores the text of "cancel". Until a task runs, Escape stays
  // registered; the task then sees that the text differs and swaps it for F13.
  spawn_shortcut_task(*f.app);
  f.run_tasks();
  EXPECT_FALSE(f.tap->grabs_key(KEY_ESC));
  EXPECT_TRUE(f.tap->grabs_key(KEY_F13));
}

// While a dictation's keys are held, Escape comes with their modifiers: that cancels it too.
TEST(ShortcutCancel, TheCancelKeyWithADictationShortcutsModifiersIsRegisteredToo) {
  using settings::ShortcutBinding;
  // Fills in just the id and the current text, the two members compared below.
  auto binding = [](std::string id, std::string text) {
    ShortcutBinding b;
    b.id = std::move(id);
    b.current_binding = std::move(text);
    return b;
  };
  struct Case {
    const char* name;
    std::string cancel;
    std::vector<ShortcutBinding> active;
    // Compared in order: the plain cancel binding first, then the additions in the order of the
    // active shortcuts.
    std::vector<std::pair<std::string, std::string>> expected;  // id, text
  };
  // An added binding joins the shortcut's modifiers to the cancel text and drops the shortcut's
  // own key: "ctrl+q" with "option+space" gives "ctrl+option+q". Its id is "cancel_while_"
  // followed by the shortcut's id. Of "option+space" and "option+k" only the first adds one, since
  // both would give "option+escape".
  const Case cases[] = {
      {"each dictation shortcut's modifiers",
       "escape",
       {binding("transcribe", "ctrl+option+space"), binding("transcribe_with_post_process", "ctrl+option+shift+space")},
       {{"cancel", "escape"},
        {"cancel_while_transcribe", "ctrl+option+escape"},
        {"cancel_while_transcribe_with_post_process", "ctrl+option+shift+escape"}}},
      {"a modifier alone, and sides kept",
       "escape",
       {binding("transcribe", "ctrl_right")},
       {{"cancel", "escape"}, {"cancel_while_transcribe", "ctrl_right+escape"}}},
      {"the cancel key's own modifiers stay",
       "ctrl+q",
       {binding("transcribe", "option+space")},
       {{"cancel", "ctrl+q"}, {"cancel_while_transcribe", "ctrl+option+q"}}},
      {"a shortcut without modifiers adds nothing", "escape", {binding("transcribe", "f5")}, {{"cancel", "escape"}}},
      {"the same modifiers twice add one",
       "escape",
       {binding("transcribe", "option+space"), binding("transcribe_with_post_process", "option+k")},
       {{"cancel", "escape"}, {"cancel_while_transcribe", "option+escape"}}},
      {"a cancel text that does not parse stays alone",
       "ctrl+",
       {binding("transcribe", "option+space")},
       {{"cancel", "ctrl+"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& b : cancel_bindings(binding("cancel", c.cancel), c.active))
      got.emplace_back(b.id, b.current_binding);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// With Alt+Space still held, Escape reaches the hook as Alt+Escape, which plain "escape" does not
// match. The additional binding made from the modifiers of "transcribe" catches it.
TEST(ShortcutCancel, EscapeWhileTheDictationsKeysAreHeldCancelsIt) {
  ShortcutFixture f;
  initialize_shortcuts(*f.app);
  dictation_active_changed(*f.app, true);
  f.run_tasks();
  f.target->recording_flag = true;
  f.tap->key(KEY_LEFTALT, true);
  f.tap->key(KEY_SPACE, true);
  f.tap->key(KEY_ESC, true);
  f.tap->key(KEY_ESC, false);
  // The additional binding reports itself as "cancel" with its own text, so the receiver needs to
  // know a single id only.
  EXPECT_EQ(f.target->wait_for(2), (std::vector<std::string>{"input transcribe option+space pressed hold_or_toggle 300",
                                                             "start cancel option+escape"}));
  f.tap->key(KEY_SPACE, false);
  f.tap->key(KEY_LEFTALT, false);
  // Once the dictation has ended, neither form of Escape is taken from other programs.
  dictation_active_changed(*f.app, false);
  f.run_tasks();
  // Looks at the key without modifiers, so it covers Escape alone and Alt+Escape together.
  EXPECT_FALSE(f.tap->grabs_key(KEY_ESC));
}

TEST(ShortcutSwitch, Outcomes) {
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> setup;
    const char* requested;
    // Expected both in the response and in the event, and each id listed must end up stored with
    // its default text.
    std::vector<std::string> reset;
    bool event;
    KeyboardImplementation after;
  };
  // The resets run in both directions. "fn+space" is valid for the hook but not for the shell, and
  // "cmdorctrl+k" the other way round; either way "transcribe" returns to "option+space". A
  // binding that is not active is not tried, so its text stays even if the new implementation
  // would refuse it.
  const Case cases[] = {
      {"the implementation in force", nullptr, "nodra_keys", {}, false, KeyboardImplementation::NodraKeys},
      {"an unknown text selects the shell", nullptr, "bogus", {}, true, KeyboardImplementation::Shell},
      {"fn refused by the shell is reset", [](AppSettings& s) { s.bindings["transcribe"].current_binding = "fn+space"; },
       "shell", {"transcribe"}, true, KeyboardImplementation::Shell},
      {"a modifier-only post-processing binding is left alone while post-processing is off",
       [](AppSettings& s) { s.bindings["transcribe_with_post_process"].current_binding = "option"; }, "shell", {},
       true, KeyboardImplementation::Shell},
      {"a shell text the hook cannot read is reset, with the hook started just now",
       [](AppSettings& s) {
         use_shell(s);
         s.bindings["transcribe"].current_binding = "cmdorctrl+k";
       },
       "nodra_keys", {"transcribe"}, true, KeyboardImplementation::NodraKeys},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortcutFixture f(c.setup);
    initialize_shortcuts(*f.app);
    auto r = switch_keyboard_implementation(*f.app, c.requested);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(to_json(r.value()).dump(), nlohmann::ordered_json({{"success", true}, {"reset_bindings", c.reset}}).dump());
    auto events = f.events->payloads("settings-changed");
    // Asking for the implementation already in force succeeds without an event, as no setting
    // changed.
    ASSERT_EQ(events.size(), c.event ? 1u : 0u);
    if (c.event) {
      // "value" repeats the requested text as it came: for "bogus" the event says "bogus",
      // although the stored setting is Shell.
      EXPECT_EQ(events[0], (nlohmann::json{{"setting", "keyboard_implementation"}, {"value", c.requested},
                                           {"reset_bindings", c.reset}}));
    }
    EXPECT_EQ(f.settings().keyboard_implementation, c.after);
    for (const auto& id : c.reset) EXPECT_EQ(stored(f, id), f.settings().bindings.at(id).default_binding);
    // "transcribe" ends up registered with the new implementation only.
    if (c.after == KeyboardImplementation::Shell) {
      // Checks both sides. A binding left with the old implementation as well would fire twice or
      // keep its key from other programs.
      EXPECT_TRUE(f.shell_grabs().count({KEY_SPACE, kb::kAltGroup}));
      EXPECT_TRUE(f.tap->current_grabs().empty());
    } else {
      EXPECT_TRUE(f.tap->grabs_key(KEY_SPACE));
      EXPECT_TRUE(f.shell_grabs().empty());
    }
  }
}

TEST(ShortcutSwitch, AHookThatCannotStartRevertsToTheShell) {
  // Starting with the shell keeps the refusing tap out of start-up, so the hook is first tried by
  // the switch itself.
  ShortcutFixture f(use_shell, "the X server lacks XInput 2.2");
  initialize_shortcuts(*f.app);
  auto r = switch_keyboard_implementation(*f.app, "nodra_keys");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Failed to initialize NodraKeys: Failed to create HotkeyManager: Failed to create event tap: the X server "
            "lacks XInput 2.2. Reverted to Shell.");
  EXPECT_EQ(f.settings().keyboard_implementation, KeyboardImplementation::Shell);
  // After the failure "transcribe" must work through the shell again. No event is sent either,
  // since the setting ends as it began.
  EXPECT_EQ(f.shell_grabs(), (std::set<KeyCombo>{{KEY_SPACE, kb::kAltGroup}}));
  EXPECT_TRUE(f.events->payloads("settings-changed").empty());
}

TEST(ShortcutSwitch, TheCancelBindingOfARecordingDictationMovesAlong) {
  ShortcutFixture f;
  initialize_shortcuts(*f.app);
  dictation_active_changed(*f.app, true);
  f.run_tasks();
  ASSERT_TRUE(f.tap->grabs_key(KEY_ESC));
  // No queued task runs between the switch and the checks below, so the switch itself has to move
  // the cancel binding; otherwise a running dictation could not be cancelled from the keyboard.
  ASSERT_TRUE(switch_keyboard_implementation(*f.app, "shell").ok());
  EXPECT_TRUE(f.tap->current_grabs().empty());
  // The 0 means no modifiers, that is, Escape alone.
  EXPECT_TRUE(f.shell_grabs().count({KEY_ESC, 0}));
  dictation_active_changed(*f.app, false);
  f.run_tasks();
  EXPECT_FALSE(f.shell_grabs().count({KEY_ESC, 0}));
  // Back to the running hook: no second tap, bindings registered through the same one.
  ASSERT_TRUE(switch_keyboard_implementation(*f.app, "nodra_keys").ok());
  EXPECT_EQ(f.tap->open_taps(), 1u);
  EXPECT_TRUE(f.tap->grabs_key(KEY_SPACE));
}

TEST(ShortcutCapture, RefusedWithoutTheHook) {
  ShortcutFixture shell(use_shell);
  initialize_shortcuts(*shell.app);
  // Both calls are made, start then stop, before the loop looks at the first status. Stop is
  // refused as well, so it does not resume shortcuts that were never suspended.
  for (Status s : {start_nodra_keys_recording(*shell.app, "transcribe"), stop_nodra_keys_recording(*shell.app)})
    EXPECT_EQ(s.error(), "nodra-keys is not the active keyboard implementation");
  EXPECT_EQ(shell.shell_grabs().size(), 1u);  // nothing suspended
  // Never initialised, but its settings name the hook. The check of the implementation passes and
  // the absent state is what refuses.
  ShortcutFixture not_started;
  EXPECT_EQ(start_nodra_keys_recording(*not_started.app, "transcribe").error(), "NodraKeysState not initialized");
  EXPECT_EQ(stop_nodra_keys_recording(*not_started.app).error(), "NodraKeysState not initialized");
}

TEST(ShortcutCapture, RefusedWhileTheKeyboardIsHeldElsewhere) {
  ShortcutFixture f;
  initialize_shortcuts(*f.app);
  // The refusal has to come before the shortcuts are suspended and the listener is opened, or the
  // user would be left without shortcuts and without a capture to stop.
  f.capture_refusal = "secure-input-active";
  EXPECT_EQ(start_nodra_keys_recording(*f.app, "transcribe").error(), "secure-input-active");
  EXPECT_TRUE(f.tap->grabs_key(KEY_SPACE));  // nothing suspended
  EXPECT_EQ(f.tap->open_taps(), 1u);         // no capture listener
  f.capture_refusal.reset();
  // The check is asked again on each start, so an earlier refusal does not linger.
  ASSERT_TRUE(start_nodra_keys_recording(*f.app, "transcribe").ok());
  EXPECT_TRUE(stop_nodra_keys_recording(*f.app).ok());
}

TEST(ShortcutCapture, KeysReachTheFrontEndWhileShortcutsAreSuspended) {
  ShortcutFixture f;
  initialize_shortcuts(*f.app);
  ASSERT_TRUE(start_nodra_keys_recording(*f.app, "transcribe").ok());
  EXPECT_TRUE(f.tap->current_grabs().empty());
  // One tap for the hotkeys, which stays open while they are suspended, and one for the capture.
  EXPECT_EQ(f.tap->open_taps(), 2u);
  f.tap->key(KEY_LEFTCTRL, true);
  auto events = f.events->wait_for("nodra-keys-event", 1);
  ASSERT_EQ(events.size(), 1u);
  // Only the left Ctrl is held, so "modifiers" stays empty while the text names the side. The
  // empty list is spelled json::array() because nlohmann::json turns {} into null.
  EXPECT_EQ(events[0], (nlohmann::json{{"modifiers", nlohmann::json::array()}, {"key", nullptr},
                                       {"is_key_down", true}, {"hotkey_string", "ctrl_left"}}));

  // A second start claims nothing: the first capture goes on and nothing is resumed.
  EXPECT_EQ(start_nodra_keys_recording(*f.app, "cancel").error(), "Already recording");
  EXPECT_TRUE(f.tap->current_grabs().empty());
  f.tap->key(KEY_A, true);
  EXPECT_EQ(f.events->wait_for("nodra-keys-event", 2).size(), 2u);
  // Read without waiting for an entry, because none is expected.
  EXPECT_TRUE(f.target->entries().empty());  // no binding fired during the capture

  ASSERT_TRUE(stop_nodra_keys_recording(*f.app).ok());
  EXPECT_TRUE(f.tap->grabs_key(KEY_SPACE));
  EXPECT_EQ(f.tap->open_taps(), 1u);
  f.tap->key(KEY_A, false);
  f.tap->key(KEY_LEFTCTRL, false);
  // The two releases come after the stop and add no event, so the count stays at the two presses.
  EXPECT_EQ(f.events->payloads("nodra-keys-event").size(), 2u);
  // Stopping again succeeds and resumes (a duplicate registration is only logged).
  EXPECT_TRUE(stop_nodra_keys_recording(*f.app).ok());
  EXPECT_TRUE(f.tap->grabs_key(KEY_SPACE));
}

TEST(ShortcutCapture, PayloadOfEachKeyEvent) {
  using nodra_keys::KeyEvent;
  using M = nodra_keys::Modifiers;
  // The first member of each event does not appear in the payload; the held modifiers, the
  // direction and the key do. In the third row Option and Command are held on both sides and
  // listed, while Shift is held on the left only and so appears just in the text, as "shift_left".
  const std::pair<KeyEvent, nlohmann::json> cases[] = {
      {{M(M::CTRL_LEFT), M(M::CTRL_LEFT), true, std::nullopt},
       {{"modifiers", nlohmann::json::array()}, {"key", nullptr}, {"is_key_down", true}, {"hotkey_string", "ctrl_left"}}},
      {{M(M::CTRL_RIGHT), M(M::CTRL), true, std::nullopt},
       {{"modifiers", {"ctrl"}}, {"key", nullptr}, {"is_key_down", true}, {"hotkey_string", "ctrl"}}},
      {{std::nullopt, M(M::OPT | M::SHIFT_LEFT | M::CMD), false, nodra_keys::Key::Space},
       {{"modifiers", {"option", "command"}}, {"key", "space"}, {"is_key_down", false},
        {"hotkey_string", "option+shift_left+command+space"}}},
      {{std::nullopt, M(), true, nodra_keys::Key::KeypadEnter},
       {{"modifiers", nlohmann::json::array()}, {"key", "keypadenter"}, {"is_key_down", true},
        {"hotkey_string", "keypadenter"}}},
      {{std::nullopt, M(), false, std::nullopt},
       {{"modifiers", nlohmann::json::array()}, {"key", nullptr}, {"is_key_down", false}, {"hotkey_string", ""}}},
  };
  // The rows have no names, so the expected payload is printed to show which one failed.
  for (const auto& [event, payload] : cases) EXPECT_EQ(nodra_keys_event_payload(event), payload) << payload.dump();
}

}  // namespace
}  // namespace velto::shortcut
