// The listener's callback and the manager's state machine, driven by physical key inputs as the
// tap reports them, and the manager's threads over a fake tap.
#include "nodra_keys/listener.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <condition_variable>
#include <map>
#include <sstream>

#include "platform/keyboard/fake_keyboard.h"

namespace velto::nodra_keys {
namespace {

using platform::keyboard::KeyGrab;
using platform::keyboard::TapInput;
using M = Modifiers;

// The names the test scripts use for physical keys. Lookups go through at(), so a misspelt name
// throws instead of sending key 0. The entry "unmapped" is a real evdev key for which the callback
// is expected to report no event.
const std::map<std::string, uint16_t>& key_codes() {
  static const std::map<std::string, uint16_t> codes = {
      {"lctrl", KEY_LEFTCTRL}, {"rctrl", KEY_RIGHTCTRL}, {"lshift", KEY_LEFTSHIFT}, {"rshift", KEY_RIGHTSHIFT},
      {"lalt", KEY_LEFTALT},   {"ralt", KEY_RIGHTALT},   {"lsuper", KEY_LEFTMETA},   {"space", KEY_SPACE},
      {"a", KEY_A},            {"b", KEY_B},             {"f13", KEY_F13},           {"unmapped", KEY_MUTE}};
  return codes;
}

// Parses a hotkey for a test. A text that does not parse fails the test without ending it, and a
// default Hotkey is returned so that the optional is not dereferenced while empty.
Hotkey hk(const char* text) {
  auto p = parse_hotkey(text);
  EXPECT_TRUE(p.ok()) << text;
  return p.ok() ? *p.hotkey : Hotkey{};
}

// Runs a script of physical inputs through a tap callback and a manager core with `hotkeys`
// registered (ids 0, 1, ... in order). Steps: "+key" and "-key" press and release a key,
// "+button:N"/"-button:N" a mouse button, "unregister:N" drops a registration. Returns the
// hotkey events as "0 pressed", "1 released", ...
std::vector<std::string> run(const std::vector<const char*>& hotkeys, const std::string& script) {
  // Callback, queue and core all run on the test's own thread, so there is nothing to wait for.
  // With a null blocking set the callback only reports events.
  auto [sender, receiver] = Channel<KeyEvent>::make();
  TapCallback tap(std::move(sender), nullptr);
  ManagerCore core;
  for (const char* h : hotkeys) EXPECT_TRUE(core.register_hotkey(hk(h)).ok()) << h;
  std::vector<std::string> out;
  std::istringstream steps(script);
  std::string step;
  while (steps >> step) {
    // rfind with position 0 tests for a prefix. The prefix has 11 characters, so "unregister:0"
    // leaves "0" as the id. This step goes to the core directly and sends no input, hence the
    // continue.
    if (step.rfind("unregister:", 0) == 0) {
      EXPECT_TRUE(core.unregister(HotkeyId{static_cast<uint32_t>(std::stoul(step.substr(11)))}).ok());
      continue;
    }
    // The first character gives the direction, and anything but '+' counts as a release, so a step
    // written without a sign would release a key whose name lacks its first letter.
    const bool down = step[0] == '+';
    std::string name = step.substr(1);
    // "button:" has 7 characters, so "button:9" gives button number 9. Buttons carry the tap's own
    // numbers and do not go through key_codes().
    if (name.rfind("button:", 0) == 0) {
      tap.on_input({down ? TapInput::Kind::ButtonDown : TapInput::Kind::ButtonUp,
                    static_cast<uint32_t>(std::stoul(name.substr(7)))});
    } else {
      tap.on_input({down ? TapInput::Kind::KeyDown : TapInput::Kind::KeyUp, key_codes().at(name)});
    }
    // Empties the queue after each step, so that a later "unregister:N" takes effect between the
    // right two events. One input may yield no key event, and one key event may yield several
    // hotkey events.
    while (auto e = receiver.try_recv())
      for (const auto& he : core.on_key_event(*e))
        out.push_back(std::to_string(he.id.value) + (he.state == HotkeyState::Pressed ? " pressed" : " released"));
  }
  return out;
}

using Events = std::vector<std::string>;

// Each case plays one script on a fresh callback and core, so no held key or active hotkey carries
// over. The numbers in the expected events are positions in the case's hotkey list.
TEST(HotkeyStateMachine, HoldAndReleaseOrders) {
  struct Case {
    const char* name;
    std::vector<const char*> hotkeys;
    const char* script;
    Events expected;
  };
  // Tracing the first case: +lalt carries no key, so option+space does not match; the first +space
  // makes id 0 active; the two repeats find it already active; -space releases it; -lalt finds
  // nothing active. In the modifier-only cases the hotkey has no key, which equals the absent key
  // of a modifier event. Releasing a letter cannot end it, and releasing one of two held Alts
  // leaves modifiers that still match.
  const Case cases[] = {
      {"held key fires once and releases with its key", {"option+space"},
       "+lalt +space +space +space -space -lalt", {"0 pressed", "0 released"}},
      {"modifier released first ends it; the key's release then does nothing", {"option+space"},
       "+lalt +space -lalt -space", {"0 pressed", "0 released"}},
      {"key before its modifier does not fire", {"option+space"}, "+space +lalt -lalt -space", {}},
      {"either side of an either-side modifier", {"option+space"}, "+ralt +space -space -ralt",
       {"0 pressed", "0 released"}},
      {"modifier-only: letters in between do not end it", {"option"}, "+lalt +a -a +b -b -lalt",
       {"0 pressed", "0 released"}},
      {"modifier-only: releasing one of two held sides keeps it", {"option"}, "+lalt +ralt -ralt -lalt",
       {"0 pressed", "0 released"}},
      {"modifier-only with an extra modifier does not start", {"option"}, "+lshift +lalt -lalt -lshift", {}},
      {"modifier-only: an extra modifier in between does not end it", {"option"}, "+lalt +lshift -lshift -lalt",
       {"0 pressed", "0 released"}},
      {"left-only hotkey ignores the right key", {"ctrl_left+a"}, "+rctrl +a -a -rctrl", {}},
      {"left-only hotkey fires with the left key", {"ctrl_left+a"}, "+lctrl +a -a -lctrl", {"0 pressed", "0 released"}},
      {"left-only hotkey allows the right key as well", {"ctrl_left+a"}, "+rctrl +lctrl +a -a -lctrl -rctrl",
       {"0 pressed", "0 released"}},
      {"either-side hotkey fires with the right key", {"ctrl+a"}, "+rctrl +a -a -rctrl", {"0 pressed", "0 released"}},
      {"an extra modifier blocks; the longer hotkey fires instead", {"option+space", "option+shift+space"},
       "+lalt +lshift +space -space -lshift -lalt", {"1 pressed", "1 released"}},
      {"unregistered while held: no release", {"option+space"}, "+lalt +space unregister:0 -space -lalt",
       {"0 pressed"}},
      {"plain key hotkey", {"f13"}, "+f13 -f13 +f13 -f13", {"0 pressed", "0 released", "0 pressed", "0 released"}},
      {"fn never reaches the tap, so an fn hotkey never fires", {"fn+space", "fn"}, "+space -space", {}},
      {"unmapped keys produce nothing", {"option+space"}, "+lalt +unmapped -unmapped -lalt", {}},
      {"plain left click reports nothing; with a modifier it does", {"mouseleft", "ctrl+mouseleft"},
       "+button:1 -button:1 +lctrl +button:1 -button:1 -lctrl", {"1 pressed", "1 released"}},
      {"middle and extra buttons report without modifiers", {"mousemiddle", "mousex2"},
       "+button:2 -button:2 +button:9 -button:9", {"0 pressed", "0 released", "1 pressed", "1 released"}},
  };
  // A failed case is named and the rest still run.
  for (const auto& c : cases) EXPECT_EQ(run(c.hotkeys, c.script), c.expected) << c.name;
}

// Five inputs follow the start, but three events are expected: the repeated left Ctrl and the
// release of an Alt that was not down change no modifier and so send nothing.
TEST(HotkeyStateMachine, KeyEventsCarryTheSidedModifiers) {
  auto [sender, receiver] = Channel<KeyEvent>::make();
  TapCallback tap(std::move(sender), nullptr);
  // The start state is taken over silently: right Shift shows up in the modifiers of later events
  // without an event of its own, and the A that was down leaves no trace.
  tap.on_start({KEY_RIGHTSHIFT, KEY_A});  // right Shift was already down
  tap.on_input({TapInput::Kind::KeyDown, KEY_LEFTCTRL});
  tap.on_input({TapInput::Kind::KeyDown, KEY_LEFTCTRL});  // a modifier's repeat changes nothing
  tap.on_input({TapInput::Kind::KeyDown, KEY_SPACE});
  tap.on_input({TapInput::Kind::KeyUp, KEY_LEFTCTRL});
  tap.on_input({TapInput::Kind::KeyUp, KEY_LEFTALT});  // never seen pressed
  std::vector<KeyEvent> seen;
  while (auto e = receiver.try_recv()) seen.push_back(*e);
  // The modifiers are those held after the event, so the press of left Ctrl already includes it
  // while its release carries right Shift alone.
  const std::vector<KeyEvent> expected = {
      {M(M::CTRL_LEFT), M(M::CTRL_LEFT | M::SHIFT_RIGHT), true, std::nullopt},
      {std::nullopt, M(M::CTRL_LEFT | M::SHIFT_RIGHT), true, Key::Space},
      {M(M::CTRL_LEFT), M(M::SHIFT_RIGHT), false, std::nullopt},
  };
  EXPECT_EQ(seen, expected);
}

// Checks the decision for a single grabbed press. It draws on two sources: the sides followed from
// the inputs, and the modifier groups the server reports, which do not tell left from right.
TEST(HotkeySwallow, OnlyTheRegisteredSideAndExactModifiers) {
  struct Case {
    const char* name;
    const char* hotkey;
    std::vector<const char*> held;  // physical modifier keys down
    const char* key;
    // The modifier groups passed to swallow() as held on the server. They differ from `held` in
    // the cases where the tap missed an input.
    uint8_t server_groups;
    bool swallow;
  };
  using namespace platform::keyboard;
  // In the first two cases the server reports the same Ctrl group, so only the side followed from
  // the inputs separates true from false. In the missed-release case left Shift is still followed
  // as down, but group value 0 clears it, and the plain "space" hotkey then matches exactly.
  const Case cases[] = {
      {"left side held", "ctrl_left+a", {"lctrl"}, "a", kCtrlGroup, true},
      {"right side held is replayed", "ctrl_left+a", {"rctrl"}, "a", kCtrlGroup, false},
      {"either side", "ctrl+a", {"rctrl"}, "a", kCtrlGroup, true},
      {"extra modifier", "option+space", {"lalt", "lshift"}, "space", kAltGroup | kShiftGroup, false},
      {"other key", "option+space", {"lalt"}, "a", kAltGroup, false},
      {"modifier-only hotkeys swallow no key", "option", {"lalt"}, "space", kAltGroup, false},
      {"fn hotkeys never", "fn+space", {}, "space", 0, false},
      // The tap missed the Alt press: the server's state says Alt is down, taken as the left key.
      {"missed modifier read from the server", "option_left+space", {}, "space", kAltGroup, true},
      // The tap missed a release: the server's state says no Shift.
      {"missed release read from the server", "space", {"lshift"}, "space", 0, true},
  };
  for (const auto& c : cases) {
    auto [sender, receiver] = Channel<KeyEvent>::make();
    auto blocking = std::make_shared<BlockingHotkeys>();
    // Filled directly, without a manager, so the result depends on the callback alone. No lock is
    // needed since no other thread uses the set.
    blocking->hotkeys.insert(hk(c.hotkey));
    TapCallback tap(std::move(sender), blocking);
    for (const char* k : c.held) tap.on_input({TapInput::Kind::KeyDown, key_codes().at(k)});
    // The key's own press is reported as an input before swallow() is asked about it.
    tap.on_input({TapInput::Kind::KeyDown, key_codes().at(c.key)});
    EXPECT_EQ(tap.swallow(key_codes().at(c.key), c.server_groups), c.swallow) << c.name;
  }
}

// The expected lists count combinations: an either-side modifier can be satisfied in 3 ways (left,
// right, both), a side-specific one in 2 (its side, with or without the other).
TEST(HotkeySwallow, GrabsCoverEverySideCombinationTheHotkeyAccepts) {
  using namespace platform::keyboard;
  // Both lists are sorted before comparing, so the test does not depend on the order in which
  // grabs_for builds the combinations.
  auto sorted = [](std::vector<KeyGrab> g) {
    std::sort(g.begin(), g.end());
    return g;
  };
  EXPECT_EQ(sorted(grabs_for(hk("option+space"))),
            sorted({{KEY_SPACE, kLeftAlt}, {KEY_SPACE, kRightAlt}, {KEY_SPACE, kLeftAlt | kRightAlt}}));
  // Right Ctrl with or without the left gives 2, either Shift gives 3, so 2 x 3 = 6 grabs.
  EXPECT_EQ(sorted(grabs_for(hk("ctrl_right+shift+a"))),
            sorted({{KEY_A, kRightCtrl | kLeftShift},
                    {KEY_A, kRightCtrl | kRightShift},
                    {KEY_A, kRightCtrl | kLeftShift | kRightShift},
                    {KEY_A, kLeftCtrl | kRightCtrl | kLeftShift},
                    {KEY_A, kLeftCtrl | kRightCtrl | kRightShift},
                    {KEY_A, kLeftCtrl | kRightCtrl | kLeftShift | kRightShift}}));
  // Without modifiers there is one combination, the empty one, with mask 0.
  EXPECT_EQ(grabs_for(hk("escape")), (std::vector<KeyGrab>{{KEY_ESC, 0}}));
  // In order: a bare modifier, fn, a mouse button, and two keys without an evdev code.
  for (const char* none : {"option", "fn+space", "ctrl+mouseleft", "keypadclear", "dictation"})
    EXPECT_TRUE(grabs_for(hk(none)).empty()) << none;
}

// Shows which spellings count as the same hotkey and that ids stay unique after an unregistration.
TEST(HotkeyManagerCore, IdsAndRegistrationErrors) {
  ManagerCore core;
  EXPECT_EQ(core.register_hotkey(hk("option+space")).value().value, 0u);
  // "alt" and "option" parse to equal hotkeys, so the second registration is refused. The message
  // names the holder's id, here 0.
  auto again = core.register_hotkey(hk("alt+space"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Hotkey already registered: Opt+Space (id: HotkeyId(0))");
  // 'ctrl+a' and 'lctrl+a' are different hotkeys.
  EXPECT_EQ(core.register_hotkey(hk("ctrl+a")).value().value, 1u);
  EXPECT_EQ(core.register_hotkey(hk("lctrl+a")).value().value, 2u);
  EXPECT_TRUE(core.unregister(HotkeyId{1}).ok());
  auto twice = core.unregister(HotkeyId{1});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "Hotkey with id HotkeyId(1) not found");
  // The hotkey freed from id 1 can be registered again, but gets the next number, 3, so an old id
  // cannot come to mean a newer registration.
  EXPECT_EQ(core.register_hotkey(hk("ctrl+a")).value().value, 3u);  // ids are never reused
}

// Lets the test thread wait for the manager's callback, which runs on the state thread.
class Notifier {
 public:
  // The count changes under the mutex, so a waiter cannot check it, miss the change and then sleep
  // through the wake-up.
  void notify() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // Returns at once if n calls have already come. After 5 seconds it gives up without reporting
  // it, and the checks that follow then fail on the absent events instead of the test hanging.
  void wait_for(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Counts calls since construction and is not reset, so n in wait_for is a total.
  int count_ = 0;
};

TEST(HotkeyManagerThreads, EventsGrabsAndShutDownOverAFakeTap) {
  using namespace platform::keyboard;
  auto control = std::make_shared<FakeTapControl>();
  Notifier notifier;
  // The callback refers to the notifier, which is declared before the manager and so outlives it
  // and its state thread.
  auto manager = HotkeyManager::create(fake_tap_opener(control), [&] { notifier.notify(); });
  ASSERT_TRUE(manager.ok()) << manager.error().message();
  auto& m = *manager.value();
  auto id = m.register_hotkey(hk("ctrl_left+a"));
  ASSERT_TRUE(id.ok());
  // The left Ctrl is required and the right one optional, which gives two masks for the one key.
  EXPECT_EQ(control->current_grabs(),
            (std::vector<KeyGrab>{{KEY_A, kLeftCtrl}, {KEY_A, kLeftCtrl | kRightCtrl}}));

  control->key(KEY_LEFTCTRL, true);
  control->key(KEY_A, true);
  // The callback has seen left Ctrl go down by now, so the Ctrl group reported here is taken as
  // the registered side and the press is swallowed.
  EXPECT_EQ(control->grabbed_press(KEY_A, kCtrlGroup), true);
  control->key(KEY_A, false);
  control->key(KEY_LEFTCTRL, false);
  // The press and release of A each lead to one hotkey event; the Ctrl inputs lead to none. The
  // events are queued on the state thread, and try_recv does not wait, so the test must wait here
  // before polling.
  notifier.wait_for(2);
  EXPECT_EQ(m.try_recv(), (HotkeyEvent{id.value(), HotkeyState::Pressed}));
  EXPECT_EQ(m.try_recv(), (HotkeyEvent{id.value(), HotkeyState::Released}));
  EXPECT_EQ(m.try_recv(), std::nullopt);

  // unregister returns an error or nothing, so an empty optional means success.
  EXPECT_FALSE(m.unregister(id.value()).has_value());
  EXPECT_TRUE(control->current_grabs().empty());
  control->key(KEY_LEFTCTRL, true);
  EXPECT_NE(control->grabbed_press(KEY_A, kCtrlGroup), true);  // no longer swallowed
  control->key(KEY_LEFTCTRL, false);

  // Destroys the manager while `control` lives on, so the tap's state can still be read. The
  // reference m must not be used after this.
  manager.value().reset();
  EXPECT_FALSE(control->open());  // the tap is gone with its manager
}

// A window manager grabbing Alt+Space: the manager learns which of its hotkeys another program
// holds, and forgets it once the hotkey is gone.
TEST(HotkeyManagerThreads, KnowsWhichHotkeysAnotherProgramHolds) {
  using namespace platform::keyboard;
  auto control = std::make_shared<FakeTapControl>();
  // The other program holds just the left-Alt combination, one of the three that satisfy
  // option+space.
  control->held_elsewhere = {{KEY_SPACE, kLeftAlt}};
  auto manager = HotkeyManager::create(fake_tap_opener(control));
  ASSERT_TRUE(manager.ok()) << manager.error().message();
  auto& m = *manager.value();
  auto alt_space = m.register_hotkey(hk("option+space"));
  auto ctrl_alt_space = m.register_hotkey(hk("ctrl+option+space"));
  ASSERT_TRUE(alt_space.ok() && ctrl_alt_space.ok());
  // One combination held elsewhere is enough to report the hotkey. Every combination of
  // ctrl+option+space includes a Ctrl, so none equals the one held.
  EXPECT_TRUE(m.held_elsewhere(hk("option+space")));
  EXPECT_FALSE(m.held_elsewhere(hk("ctrl+option+space")));
  // The other grabs of Alt+Space (the right Alt) are still the hook's.
  const auto grabs = control->current_grabs();
  EXPECT_EQ(std::count(grabs.begin(), grabs.end(), KeyGrab{KEY_SPACE, kLeftAlt}), 0);
  EXPECT_EQ(std::count(grabs.begin(), grabs.end(), KeyGrab{KEY_SPACE, kRightAlt}), 1);
  // Unregistering updates the grabs, and the combination held elsewhere is no longer among those
  // asked for, so it is dropped from the result.
  EXPECT_FALSE(m.unregister(alt_space.value()).has_value());
  EXPECT_FALSE(m.held_elsewhere(hk("option+space")));
}

// The other program lets go of Alt+Space, and later takes it again: each recheck finds out, and
// the hook's own grab follows.
TEST(HotkeyManagerThreads, ARecheckFindsAHotkeyAnotherProgramLetGoOfOrTook) {
  using namespace platform::keyboard;
  auto control = std::make_shared<FakeTapControl>();
  control->held_elsewhere = {{KEY_SPACE, kLeftAlt}};
  auto manager = HotkeyManager::create(fake_tap_opener(control));
  ASSERT_TRUE(manager.ok()) << manager.error().message();
  auto& m = *manager.value();
  ASSERT_TRUE(m.register_hotkey(hk("option+space")).ok());
  // Whether the hook itself has the left-Alt combination, the one that changes hands.
  auto grabbed = [&] {
    const auto grabs = control->current_grabs();
    return std::count(grabs.begin(), grabs.end(), KeyGrab{KEY_SPACE, kLeftAlt}) == 1;
  };
  ASSERT_TRUE(m.held_elsewhere(hk("option+space")));
  struct Step {
    const char* what;
    bool held_elsewhere;
  } steps[] = {{"the other program let go", false}, {"it took the key again", true}, {"and let go again", false}};
  // Each step reverses the state before it (held at first, then free, held, free). That is why the
  // check before the recheck can expect the old answer to differ from the step's value.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    {
      // The lock covers only the change to the fake's set and is released before the manager is
      // called.
      std::lock_guard lock(control->mu);
      control->held_elsewhere.clear();
      if (step.held_elsewhere) control->held_elsewhere.insert({KEY_SPACE, kLeftAlt});
    }
    // Nothing changes until the hook asks again.
    EXPECT_NE(m.held_elsewhere(hk("option+space")), step.held_elsewhere);
    // Asks again for all grabs. Afterwards the combination belongs either to the hook or to the
    // other program, so the two checks below expect opposite values.
    m.recheck_grabs();
    EXPECT_EQ(m.held_elsewhere(hk("option+space")), step.held_elsewhere);
    EXPECT_EQ(grabbed(), !step.held_elsewhere);
  }
}

TEST(HotkeyManagerThreads, ATapThatCannotOpenFailsCreation) {
  auto control = std::make_shared<platform::keyboard::FakeTapControl>();
  // The tap's reason, expected unchanged behind the fixed prefix of the error message.
  control->fail_open = "the X server lacks XInput 2.2";
  auto manager = HotkeyManager::create(platform::keyboard::fake_tap_opener(control));
  ASSERT_FALSE(manager.ok());
  EXPECT_EQ(manager.error().message(), "Failed to create event tap: the X server lacks XInput 2.2");
}

TEST(KeyboardListenerQueue, PollWaitAndStop) {
  auto control = std::make_shared<platform::keyboard::FakeTapControl>();
  auto listener = KeyboardListener::create(platform::keyboard::fake_tap_opener(control));
  ASSERT_TRUE(listener.ok());
  auto& l = *listener.value();
  EXPECT_EQ(l.try_recv(), std::nullopt);
  std::optional<KeyEvent> out;
  // The queue is empty but the tap still runs, so a zero wait gives Timeout and not Ended.
  EXPECT_EQ(l.recv_timeout(std::chrono::nanoseconds(0), out), KeyboardListener::Wait::Timeout);
  // The event has to be queued by the time key() returns, since the try_recv below does not wait.
  control->key(KEY_B, true);
  EXPECT_EQ(l.try_recv(), (KeyEvent{std::nullopt, M(), true, Key::B}));
  // A plain listener grabs nothing.
  EXPECT_TRUE(control->current_grabs().empty());
  // After the stop, recv() returns nothing instead of blocking, and recv_timeout reports Ended,
  // which lets a caller tell a stopped listener from a quiet one.
  l.stop();
  EXPECT_EQ(l.recv(), std::nullopt);
  EXPECT_EQ(l.recv_timeout(std::chrono::seconds(5), out), KeyboardListener::Wait::Ended);
}

}  // namespace
}  // namespace velto::nodra_keys
