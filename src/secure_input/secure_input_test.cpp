#include "secure_input/secure_input.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/input_grab/fake_grab_probe.h"
#include "support/log_capture.h"

namespace velto::secure_input {
namespace {

using platform::input_grab::ScriptedGrabProbe;
using settings::ShortcutBinding;

// The shell's global-shortcut service as the fallback sees it: it records what it was asked and
// refuses the texts it is told to.
class FakeShortcuts final : public ShortcutLayer {
 public:
  bool shortcuts_initialized() override { return initialized; }
  Status register_shell_shortcut(const ShortcutBinding& b) override {
    calls.push_back("register " + b.id + " " + b.current_binding);
    if (refuse == b.current_binding) return make_error("Shortcut '" + b.current_binding + "' is already in use");
    return {};
  }
  Status unregister_shell_shortcut(const ShortcutBinding& b) override {
    calls.push_back("unregister " + b.id + " " + b.current_binding);
    return {};
  }
  bool initialized = true;
  std::string refuse;
  std::vector<std::string> calls;
};

class CountingEmitter final : public shell::EventEmitter {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    if (event == "secure-input-changed") payloads.push_back(payload);
  }
  std::vector<nlohmann::json> payloads;
};

ShortcutBinding binding(const std::string& id, const std::string& text) { return {id, id, "", text, text}; }

struct Bench {
  std::shared_ptr<ScriptedGrabProbe> probe = std::make_shared<ScriptedGrabProbe>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeShortcuts> shortcuts = std::make_shared<FakeShortcuts>();
  std::shared_ptr<CountingEmitter> events = std::make_shared<CountingEmitter>();
  settings::AppSettings settings;
  int tray_refreshes = 0;
  SecureInputContext ctx;

  Bench() {
    settings.keyboard_implementation = settings::KeyboardImplementation::NodraKeys;
    settings.post_process_enabled = true;
    settings.bindings = {{"transcribe", binding("transcribe", "option_left+space")},
                         {"transcribe_with_post_process", binding("transcribe_with_post_process", "ctrl+shift+k")},
                         {"cancel", binding("cancel", "escape")}};
    ctx.state = std::make_shared<SecureInputState>();
    ctx.probe = probe;
    ctx.clock = clock;
    ctx.settings = [this] { return settings; };
    ctx.shortcuts = shortcuts;
    ctx.refresh_tray = [this] { ++tray_refreshes; };
    ctx.events = events;
  }
  // One tick of the monitor thread: a second passes, then the probe is read.
  void ticks(const std::vector<bool>& readings) {
    for (bool on : readings) {
      probe->set_readings({on});
      clock->advance(std::chrono::seconds(1));
      poll_secure_input(ctx);
    }
  }
  std::vector<std::string> list(std::vector<std::string> SecureInputState::*field) {
    std::lock_guard lock(ctx.state->fallback_mu);
    return (*ctx.state).*field;
  }
};

TEST(SecureInputMonitor, AShortGrabIsOnlyAnnouncedWhenItEnds) {
  testing_support::LogCapture log;
  Bench b;
  b.ticks({false, true, true});
  // Turning on alone announces nothing.
  EXPECT_EQ(b.tray_refreshes, 0);
  EXPECT_TRUE(b.events->payloads.empty());
  EXPECT_TRUE(b.ctx.state->enabled);
  EXPECT_FALSE(b.ctx.state->sustained);
  b.ticks({false});
  EXPECT_TRUE(log.contains("Keyboard grab began (no visible holder)"));
  EXPECT_TRUE(log.contains("Keyboard grab ended"));
  EXPECT_FALSE(log.contains("activating fallback"));
  EXPECT_EQ(b.tray_refreshes, 1);
  EXPECT_EQ(b.events->payloads.size(), 1u);
  EXPECT_TRUE(b.shortcuts->calls.empty());
  std::lock_guard lock(b.ctx.state->since_mu);
  EXPECT_FALSE(b.ctx.state->since.has_value());
}

TEST(SecureInputMonitor, StateSequenceOfALongGrab) {
  testing_support::LogCapture log;
  Bench b;
  b.probe->set_holder(platform::input_grab::GrabHolder{77, "pinentry"});
  struct Step {
    bool reading;
    bool enabled;
    bool sustained;
    size_t shortcut_calls;  // registrations and removals so far
  };
  // On at the first tick; sustained three whole seconds later; shadows registered once; all
  // removed on the first reading that is off.
  const Step steps[] = {
      {true, true, false, 0},  {true, true, false, 0}, {true, true, false, 0}, {true, true, true, 2},
      {true, true, true, 2},   {true, true, true, 2},  {true, true, true, 2},  {true, true, true, 2},
      {true, true, true, 2},   {true, true, true, 2},  {false, false, false, 4}, {false, false, false, 4},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("tick " + std::to_string(++i));
    b.ticks({s.reading});
    EXPECT_EQ(b.ctx.state->enabled.load(), s.enabled);
    EXPECT_EQ(b.ctx.state->sustained.load(), s.sustained);
    EXPECT_EQ(b.shortcuts->calls.size(), s.shortcut_calls);
  }
  EXPECT_EQ(b.shortcuts->calls, (std::vector<std::string>{
                                    "register transcribe option+space",
                                    "register transcribe_with_post_process ctrl+shift+k",
                                    "unregister transcribe option+space",
                                    "unregister transcribe_with_post_process ctrl+shift+k",
                                }));
  EXPECT_TRUE(log.contains("Keyboard grab began (held by pid 77 'pinentry')"));
  EXPECT_TRUE(log.contains("Keyboard grab held for 3s \u2014 keyed shortcuts are blocked; activating fallback"));
  EXPECT_TRUE(
      log.contains("Keyboard-grab fallback active: 1 covered, 1 degraded, 0 uncovered, 0 immune (user impact: true)"));
  // Announced at the reconciliation that activated the fallback and at the one that removed it.
  EXPECT_EQ(b.events->payloads.size(), 2u);
  EXPECT_EQ(b.tray_refreshes, 2);
  EXPECT_TRUE(b.list(&SecureInputState::covered_bindings).empty());
  EXPECT_TRUE(b.list(&SecureInputState::degraded_bindings).empty());
  std::lock_guard lock(b.ctx.state->culprit_mu);
  EXPECT_FALSE(b.ctx.state->culprit.has_value());
}

// The grab of a menu of Velto's own (the tray's menu where the process draws it) is no other
// program's: held for as long as the user reads the menu, it neither warns nor replaces the
// shortcuts; a grab that outlasts the menu is another program's again.
TEST(SecureInputMonitor, TheGrabOfAnOpenMenuOfOursIsNoOtherProgramsGrab) {
  testing_support::LogCapture log;
  Bench b;
  bool menu_open = true;
  b.ctx.own_menus = [&] { return shell::OwnMenuState{menu_open}; };
  b.ticks({true, true, true, true, true, true});
  EXPECT_FALSE(b.ctx.state->enabled);
  EXPECT_FALSE(b.ctx.state->sustained);
  EXPECT_TRUE(b.shortcuts->calls.empty());
  EXPECT_EQ(b.tray_refreshes, 0);
  EXPECT_FALSE(log.contains("Keyboard grab began"));
  menu_open = false;
  b.ticks({true, true, true, true});
  EXPECT_TRUE(b.ctx.state->sustained);
  EXPECT_TRUE(log.contains("Keyboard grab began (no visible holder)"));
}

// A panel that draws the tray's menu holds the keyboard while it shows it, and says so over the
// menu protocol: its AboutToShow or "opened" (S) claims the grab seen then or at the next tick
// (+ a tick with the keyboard grabbed, - without), until the grab ends, another grab begins
// between two ticks (G) or the panel says the menu closed (C). A grab the showing does not claim
// is another program's, sustained after 3 seconds.
TEST(SecureInputMonitor, APanelsShowingOfTheTrayMenuClaimsItsGrab) {
  struct Case {
    const char* name;
    const char* steps;
    bool sustained;     // at the end
    bool held_by_menu;  // a menu was logged as holding the keyboard for 3 seconds
  } cases[] = {
      {"shown and held", "S++++++", false, true},
      {"shown a tick before its grab", "S-+++++", false, true},
      {"a submenu shown while the menu is open", "S++S+++", false, true},
      {"closed while another program's grab goes on", "S+++C++++", true, false},
      {"AboutToShow alone: the grab ends with the menu, and a later one is another program's", "S++++-++++", true,
       true},
      {"a showing that no grab follows at once", "S--++++", true, false},
      {"a showing closed before any grab", "S-C++++", true, false},
      {"AboutToShow alone: the menu closes and a prompt grabs before the next tick", "S++++G++++", true, true},
      {"the menu shown again right after it closed", "S++++GS++++", false, true},
      {"the grab begins a tick before the panel says it shows the menu", "+S+++++", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.steps);
    testing_support::LogCapture log;
    Bench b;
    shell::OwnMenuState menus;
    uint64_t sequence = 0;
    b.ctx.own_menus = [&] { return menus; };
    for (const char* step = c.steps; *step; ++step) {
      if (*step == 'S') menus.panel_shown = ++sequence;
      if (*step == 'C') menus.panel_closed = ++sequence;
      if (*step == 'G') b.probe->begin_grab();
      if (*step == '+' || *step == '-') b.ticks({*step == '+'});
    }
    EXPECT_EQ(b.ctx.state->sustained.load(), c.sustained);
    EXPECT_EQ(log.contains("Keyboard held for 3s by a menu of this process: the shortcuts stay as they are"),
              c.held_by_menu);
    EXPECT_EQ(log.contains("activating fallback"), c.sustained);
  }
}

TEST(SecureInputMonitor, RecorderBlockedIsClearedByTheFirstReadingThatIsOff) {
  Bench b;
  b.ctx.state->recorder_blocked = true;
  b.ticks({false});
  EXPECT_FALSE(b.ctx.state->recorder_blocked);
  EXPECT_EQ(b.tray_refreshes, 1);
  EXPECT_EQ(b.events->payloads.size(), 1u);
  b.ticks({false});  // nothing changed: nothing announced
  EXPECT_EQ(b.tray_refreshes, 1);
}

TEST(SecureInputCapture, RefusedWhileHeldAndAnnouncedOnce) {
  testing_support::LogCapture log;
  Bench b;
  b.probe->set_readings({false});
  EXPECT_TRUE(check_binding_capture(b.ctx).ok());
  EXPECT_FALSE(b.ctx.state->recorder_blocked);
  EXPECT_EQ(b.tray_refreshes, 0);

  b.probe->set_readings({true});
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_EQ(check_binding_capture(b.ctx).error(), "secure-input-active");
  EXPECT_TRUE(b.ctx.state->recorder_blocked);
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("shortcut recording attempt blocked") != std::string::npos; }),
            1);
  EXPECT_EQ(b.tray_refreshes, 1);
  ASSERT_EQ(b.events->payloads.size(), 1u);
  EXPECT_EQ(b.events->payloads[0]["recorder_blocked"], true);

  // The grab ends: the next reading clears the block and says so.
  b.ticks({false});
  EXPECT_FALSE(b.ctx.state->recorder_blocked);
  EXPECT_EQ(b.tray_refreshes, 2);
  ASSERT_EQ(b.events->payloads.size(), 2u);
  EXPECT_EQ(b.events->payloads[1]["recorder_blocked"], false);
}

TEST(SecureInputMonitor, TheThreadPollsOnceASecondUntilDestroyed) {
  Bench b;
  std::mutex mu;
  std::condition_variable cv;
  int sleeps = 0;
  bool release = false;
  b.clock->on_sleep = [&] {
    std::unique_lock lock(mu);
    if (++sleeps == 5) cv.notify_all();
    if (sleeps >= 5) cv.wait(lock, [&] { return release; });
  };
  b.probe->set_readings({true});
  auto shared = std::make_shared<SecureInputContext>(b.ctx);
  auto monitor = SecureInputMonitor::start(shared);
  ASSERT_TRUE(monitor);
  EXPECT_FALSE(SecureInputMonitor::start(shared));  // started once per state
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return sleeps >= 5; });
  }
  // Four seconds of an unbroken grab have been read by now: sustained (the fifth question is the
  // live reading of the status that announced it).
  EXPECT_EQ(b.probe->asked(), 5u);
  EXPECT_TRUE(b.ctx.state->sustained);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  monitor.reset();  // stops and joins
}

// While another program holds a binding the monitor asks the keyboard hook for it again every
// ten seconds of the clock and at once when the focus moved; with no binding held it never asks.
TEST(SecureInputMonitor, AHeldBindingIsAskedForAgainOnATimerAndWhenTheFocusMoves) {
  Bench b;
  std::vector<std::string> held = {"transcribe"};
  int rechecks = 0;
  b.ctx.held_bindings = [&] { return held; };
  b.ctx.recheck_held_bindings = [&] { ++rechecks; };
  b.ticks({false});  // the binding is first seen held
  b.ticks(std::vector<bool>(9, false));
  EXPECT_EQ(rechecks, 0);
  b.ticks({false});  // ten seconds later
  EXPECT_EQ(rechecks, 1);
  b.ticks(std::vector<bool>(4, false));
  EXPECT_EQ(rechecks, 1);
  b.probe->move_focus();
  b.ticks({false});
  EXPECT_EQ(rechecks, 2);
  // The interval starts again from the focus move's check.
  b.ticks(std::vector<bool>(9, false));
  EXPECT_EQ(rechecks, 2);
  b.ticks({false});
  EXPECT_EQ(rechecks, 3);
  // Once nothing is held, neither time nor focus moves ask.
  held.clear();
  b.probe->move_focus();
  b.ticks(std::vector<bool>(30, false));
  EXPECT_EQ(rechecks, 3);
}

TEST(SecureInputFallback, ClassifiesEachBinding) {
  testing_support::LogCapture log;
  Bench b;
  b.settings.bindings["with_fn"] = binding("with_fn", "fn+a");
  b.settings.bindings["mods_only"] = binding("mods_only", "ctrl+shift");
  b.settings.bindings["mouse"] = binding("mouse", "mouse4");
  b.settings.bindings["broken"] = binding("broken", "ctrl+nosuchkey");
  b.settings.bindings["both_sides"] = binding("both_sides", "ctrl+option+cmd+j");
  b.ctx.state->sustained = true;
  reconcile_secure_input_fallback(b.ctx);
  EXPECT_EQ(b.list(&SecureInputState::covered_bindings),
            (std::vector<std::string>{"both_sides", "transcribe_with_post_process"}));
  EXPECT_EQ(b.list(&SecureInputState::degraded_bindings), (std::vector<std::string>{"transcribe"}));
  EXPECT_EQ(b.list(&SecureInputState::uncovered_bindings), (std::vector<std::string>{"broken", "with_fn"}));
  EXPECT_TRUE(
      log.contains("Keyboard-grab fallback: 'transcribe' registered with the shell's key grabs as 'Alt+Space' "
                   "(widened to either side)"));
  const auto messages = log.messages();
  EXPECT_NE(
      std::find(messages.begin(), messages.end(),
                "Keyboard-grab fallback: 'both_sides' registered with the shell's key grabs as 'Ctrl+Alt+Super+J'"),
      messages.end())
      << ::testing::PrintToString(messages);
  EXPECT_TRUE(log.contains("Keyboard-grab fallback: 'with_fn' ('fn+A') cannot be expressed as a shell key grab"));
  EXPECT_TRUE(log.contains("Keyboard-grab fallback: 'broken' has unparseable binding 'ctrl+nosuchkey', skipping"));
  EXPECT_TRUE(log.contains(
      "Keyboard-grab fallback: 'mods_only' ('Ctrl+Shift') is modifier-only \u2014 immune, no shadow needed"));
  EXPECT_TRUE(
      log.contains("Keyboard-grab fallback: 'mouse' ('Mouse4') is mouse-based \u2014 immune, no shadow needed"));
  EXPECT_TRUE(
      log.contains("Keyboard-grab fallback active: 2 covered, 1 degraded, 2 uncovered, 2 immune (user impact: true)"));
  // The cancel binding exists only while a dictation records.
  for (const auto& c : b.shortcuts->calls) EXPECT_EQ(c.find("cancel"), std::string::npos) << c;

  const SecureInputStatus status = build_secure_input_status(b.ctx);
  EXPECT_TRUE(status.fallback_active);
  EXPECT_TRUE(status.sustained);
  const auto json = to_json(status);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "sustained", "culprit_pid", "culprit_name", "fallback_active",
                                            "covered_bindings", "degraded_bindings", "uncovered_bindings",
                                            "recorder_blocked", "held_bindings"}));
  EXPECT_EQ(json["degraded_bindings"], nlohmann::ordered_json::array({"transcribe"}));
  EXPECT_TRUE(json["culprit_pid"].is_null());
}

TEST(SecureInputFallback, WhenItDoesNothing) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    const char* line;  // logged, when not null
  };
  const Case cases[] = {
      {"the shell's implementation is active",
       [](Bench& b) { b.settings.keyboard_implementation = settings::KeyboardImplementation::Shell; }, nullptr},
      {"shortcuts are not initialised yet", [](Bench& b) { b.shortcuts->initialized = false; },
       "Keyboard-grab fallback deferred until shortcuts are initialized"},
      {"no shortcut layer", [](Bench& b) { b.ctx.shortcuts = nullptr; },
       "Keyboard-grab fallback deferred until shortcuts are initialized"},
      {"not sustained", [](Bench& b) { b.ctx.state->sustained = false; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    Bench b;
    b.ctx.state->sustained = true;
    c.arrange(b);
    reconcile_secure_input_fallback(b.ctx);
    EXPECT_TRUE(b.shortcuts->calls.empty());
    EXPECT_TRUE(b.list(&SecureInputState::covered_bindings).empty());
    EXPECT_TRUE(b.list(&SecureInputState::uncovered_bindings).empty());
    EXPECT_FALSE(log.contains("Keyboard-grab fallback active"));
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line));
    }
    // Still announced.
    EXPECT_EQ(b.events->payloads.size(), 1u);
  }
}

TEST(SecureInputFallback, KeepsWhatStillFitsAndFollowsTheDictation) {
  testing_support::LogCapture log;
  Bench b;
  b.settings.post_process_enabled = false;
  b.ctx.state->sustained = true;
  reconcile_secure_input_fallback(b.ctx);
  EXPECT_EQ(b.shortcuts->calls, (std::vector<std::string>{"register transcribe option+space"}));

  // Unchanged candidates: nothing unregistered or registered again.
  b.shortcuts->calls.clear();
  reconcile_secure_input_fallback(b.ctx);
  EXPECT_TRUE(b.shortcuts->calls.empty());
  EXPECT_TRUE(
      log.contains("Keyboard-grab fallback: 'transcribe' still registered with the shell's key grabs as "
                   "'Alt+Space', left untouched"));
  EXPECT_EQ(b.list(&SecureInputState::degraded_bindings), (std::vector<std::string>{"transcribe"}));

  // A dictation starts: the cancel binding gets its shadow; it stops: the shadow goes.
  auto shared = std::make_shared<SecureInputContext>(b.ctx);
  auto inline_spawn = [](std::function<void()> task) { task(); };
  set_recording_active(shared, true, inline_spawn);
  EXPECT_EQ(b.shortcuts->calls, (std::vector<std::string>{"register cancel escape"}));
  EXPECT_EQ(b.list(&SecureInputState::covered_bindings), (std::vector<std::string>{"cancel"}));
  set_recording_active(shared, false, inline_spawn);
  EXPECT_EQ(b.shortcuts->calls.back(), "unregister cancel escape");
  EXPECT_TRUE(log.contains("Keyboard-grab fallback reconciling: removing 1 shell key grab(s), keeping 1"));

  // Not sustained: the dictation's start reconciles nothing.
  b.ctx.state->sustained = false;
  b.shortcuts->calls.clear();
  set_recording_active(shared, true, inline_spawn);
  EXPECT_TRUE(b.shortcuts->calls.empty());
  EXPECT_TRUE(b.ctx.state->recording_active);
}

TEST(SecureInputFallback, ARefusedShadowLeavesItsBindingUncovered) {
  testing_support::LogCapture log;
  Bench b;
  b.shortcuts->refuse = "ctrl+shift+k";
  b.ctx.state->sustained = true;
  reconcile_secure_input_fallback(b.ctx);
  EXPECT_EQ(b.list(&SecureInputState::uncovered_bindings), (std::vector<std::string>{"transcribe_with_post_process"}));
  EXPECT_TRUE(
      log.contains("Keyboard-grab fallback: could not cover 'transcribe_with_post_process' ('Ctrl+Shift+K'): "
                   "Shortcut 'ctrl+shift+k' is already in use"));
  // Only the registered one is held, so only it is removed later.
  b.ctx.state->sustained = false;
  b.shortcuts->calls.clear();
  reconcile_secure_input_fallback(b.ctx);
  EXPECT_EQ(b.shortcuts->calls, (std::vector<std::string>{"unregister transcribe option+space"}));
}

TEST(HotkeyShape, WidensOneSidedModifiers) {
  struct Case {
    const char* text;
    bool has_key, mouse, fn, one_sided;
    const char* widened;
  };
  const Case cases[] = {
      {"option_left+space", true, false, false, true, "option+space"},
      {"ctrl_right+shift_left+a", true, false, false, true, "ctrl+shift+a"},
      {"ctrl+shift+k", true, false, false, false, "ctrl+shift+k"},
      {"option", false, false, false, false, "option"},
      {"mouse4", true, true, false, false, "mousex1"},
      {"fn+a", true, false, true, false, "fn+a"},
  };
  for (const auto& c : cases) {
    auto s = hotkey_shape(c.text);
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.error();
    EXPECT_EQ(s->has_key, c.has_key) << c.text;
    EXPECT_EQ(s->mouse_button, c.mouse) << c.text;
    EXPECT_EQ(s->uses_fn, c.fn) << c.text;
    EXPECT_EQ(s->one_sided, c.one_sided) << c.text;
    EXPECT_EQ(s->widened, c.widened) << c.text;
  }
  EXPECT_FALSE(hotkey_shape("").ok());
  EXPECT_FALSE(hotkey_shape("a+b").ok());
}

}  // namespace
}  // namespace velto::secure_input
