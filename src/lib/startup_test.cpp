/*
 * Checks the start-up rules as plain functions first, then the whole desktop set-up and its window
 * events against fakes that record what is asked of them. Rig wires a headless shell, a fake core
 * and hooks into one DesktopApp. A test changes the rig's settings, command line or failure
 * switches, calls setup_app, initialize_core or an event handler, and then reads the records.
 * setup_app runs the core steps too, after starting the coordinator, while initialize_core called
 * directly begins at the model step. Where order matters, the recorded call list is compared as
 * well as the end state.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/desktop_shell.h"
#include "lib/startup_rules.h"
#include "overlay/placement.h"
#include "platform/shell/headless_shell.h"

namespace velto {
namespace {

using shell::HeadlessShell;
using shell::MonitorInfo;

TEST(StartupRules, PluginOrder) {
  const std::vector<std::string> normal = {"dialog", "log", "panels", "single-instance", "fs", "process", "updater",
                                           "os", "clipboard-manager", "macos-permissions", "opener", "store",
                                           "global-shortcut", "autostart"};
  EXPECT_EQ(startup::plugin_order(false), normal);
  auto headless = normal;
  // Index 3 is "single-instance". The headless list is otherwise the same, in the same order, so a
  // plugin added before that entry shifts this index.
  headless.erase(headless.begin() + 3);
  EXPECT_EQ(startup::plugin_order(true), headless);
}

// The rows amount to: accessory when either hidden switch is set and a tray will be there, which
// takes the setting on and no_tray off. A hidden start without a tray shows the main window after
// all, as nothing else would lead to it.
TEST(StartupRules, HiddenStartAndMainWindow) {
  struct Case {
    bool flag_hidden, setting_hidden, tray, no_tray;
    bool accessory;
  } cases[] = {
      {true, false, true, false, true},   {false, true, true, false, true},   {true, false, false, false, false},
      {false, true, true, true, false},   {false, false, true, false, false}, {true, true, false, true, false},
  };
  for (const auto& c : cases) {
    cli::CliArgs a;
    a.start_hidden = c.flag_hidden;
    a.no_tray = c.no_tray;
    settings::AppSettings s;
    s.start_hidden = c.setting_hidden;
    s.show_tray_icon = c.tray;
    EXPECT_EQ(startup::starts_as_accessory(a, s), c.accessory)
        << c.flag_hidden << c.setting_hidden << c.tray << c.no_tray;
    EXPECT_EQ(startup::shows_main_window(a, s), !c.accessory);
  }
}

// Physical pixels are divided by the scale, and the expected sizes are 85% of the result, held
// between 680 and 1200 wide and 570 and 820 high. For 1920x1080 at scale 2 that is 960x540
// logical: 960 * 0.85 = 816, while 540 * 0.85 = 459 is raised to 570. The minimum wins even where
// the monitor is smaller.
TEST(StartupRules, MainWindowFitsTheMonitor) {
  struct Case {
    MonitorInfo monitor;
    startup::Size size;
  } cases[] = {
      {{3840, 2160, 2}, {1200, 820}},   // 1920x1080 logical
      {{1920, 1080, 2}, {816, 570}},    // 960x540 logical
      {{1440, 900, 1}, {1200, 765}},    {{1280, 800, 1}, {1088, 680}},
      {{2560, 1440, 1}, {1200, 820}},   {{800, 600, 1}, {680, 570}},
  };
  for (const auto& c : cases) {
    auto got = startup::fit_main_window(c.monitor);
    ASSERT_TRUE(got) << c.monitor.width_px;
    // A share such as 85% has no exact binary form, so the sizes are compared within a few units
    // of rounding instead of bit for bit.
    EXPECT_DOUBLE_EQ(got->width, c.size.width) << c.monitor.width_px << "x" << c.monitor.height_px;
    EXPECT_DOUBLE_EQ(got->height, c.size.height) << c.monitor.width_px << "x" << c.monitor.height_px;
  }
  // Without a monitor there is no size to fit to; the caller gets nothing and keeps the size it
  // has.
  EXPECT_FALSE(startup::fit_main_window(std::nullopt));
}

TEST(StartupRules, StreamEventsAreNotLoggedOneByOne) {
  for (const char* e : {"mic-level", "model-download-progress", "stream-text-event", "notetaker-status"})
    EXPECT_TRUE(startup::is_stream_event(e)) << e;
  // Near misses guard against prefix matching: "mic-levels" extends a listed name and
  // "model-download-complete" shares the start of one, yet both must still be logged.
  for (const char* e : {"theme-changed", "history-update-payload", "model-download-complete", "mic-levels", ""})
    EXPECT_FALSE(startup::is_stream_event(e)) << e;
}

// Two switches are told apart here. The debug flag raises the file level to 5 whatever the setting
// says and turns the webview log on; debug_mode turns on only the webview log, so Info stays at 3.
// A Trace setting alone reaches level 5 without the webview.
TEST(StartupRules, LogSwitchesAndOverlaySize) {
  struct Case {
    settings::LogLevel level;
    bool debug_mode, debug_flag;
    uint8_t file;
    bool webview;
  } cases[] = {
      {settings::LogLevel::Warn, false, false, 2, false},  {settings::LogLevel::Error, false, true, 5, true},
      {settings::LogLevel::Trace, false, false, 5, false}, {settings::LogLevel::Error, false, false, 1, false},
      {settings::LogLevel::Info, true, false, 3, true},
  };
  for (const auto& c : cases) {
    settings::AppSettings s;
    s.log_level = c.level;
    s.debug_mode = c.debug_mode;
    auto got = startup::log_switches(s, c.debug_flag);
    EXPECT_EQ(got.file_level, c.file) << int(c.level) << c.debug_flag;
    EXPECT_EQ(got.webview, c.webview) << int(c.level) << c.debug_flag;
  }
  // The overlay stands upright at the left and right edges, 32 wide and 152 high, and lies flat at
  // the top and bottom with the two numbers swapped.
  EXPECT_EQ(overlay::overlay_size(settings::OverlayPosition::Left, false), (overlay::Size{32, 152}));
  EXPECT_EQ(overlay::overlay_size(settings::OverlayPosition::Right, false), (overlay::Size{32, 152}));
  EXPECT_EQ(overlay::overlay_size(settings::OverlayPosition::Top, false), (overlay::Size{152, 32}));
  EXPECT_EQ(overlay::overlay_size(settings::OverlayPosition::Bottom, false), (overlay::Size{152, 32}));
}

// Records the core steps in order; any step can be told to fail.
class FakeCore final : public desktop::CoreSteps {
 public:
  std::vector<std::string> steps;
  std::string failing;
  // The name is recorded before the failure is decided, so a failing step is itself the last entry
  // when the initialiser stops there. The error text is built from the name: "model" gives "model
  // broke".
  Status step(const std::string& name) {
    steps.push_back(name);
    if (name == failing) return make_error(name + " broke");
    return {};
  }
  Status model_manager() override { return step("model"); }
  Status transcription_manager() override { return step("transcription"); }
  // The argument becomes part of the recorded name, so a test can make just the always-on attempt
  // fail by naming "recording+mic".
  Status recording_manager(bool always_on) override { return step(always_on ? "recording+mic" : "recording"); }
  void use_microphone_on_demand() override { steps.push_back("on-demand"); }
  Status history_manager() override { return step("history"); }
  void apply_ort_accelerator() override { steps.push_back("ort"); }
  void register_managers() override { steps.push_back("register"); }
  Status notetaker() override { return step("notetaker"); }
  Status signals() override { return step("signals"); }
  void preload_chimes() override { steps.push_back("chimes"); }
  void start_coordinator() override { steps.push_back("coordinator"); }
  // Records the request even when it answers false, so a test can tell a refused toggle from one
  // that was never tried.
  bool post_toggle(const std::string& binding, const std::string& source) override {
    steps.push_back("toggle " + binding + " " + source);
    return has_coordinator;
  }
  void cancel_current_operation() override { steps.push_back("cancel"); }
  // Leaves no entry, so the exact step lists in the tests do not depend on whether or when it is
  // called.
  void warm_up_compute_devices() override {}
  bool has_coordinator = true;
};

class RecordingHooks final : public desktop::DesktopHooks {
 public:
  int refreshes = 0;
  bool icon_created = false;
  void refresh_tray() override { ++refreshes; }
  void tray_icon_created() override { icon_created = true; }
  void secure_input_monitor() override {}
};

// The app holds raw pointers to the neighbouring members and its callbacks capture `this`, so a
// Rig must stay where it was built: a copy or a move would leave them pointing at the old object.
// `app` is declared last and is therefore destroyed before what it points to.
struct Rig {
  HeadlessShell shell;
  FakeCore core;
  RecordingHooks hooks;
  settings::AppSettings settings;
  std::vector<std::string> fatal;
  std::vector<bool> autostart;
  // Empty until the callback runs, which keeps "never called" apart from "called with false".
  std::optional<bool> overlay_enabled;
  desktop::DesktopApp app;
  Rig() {
    // The default monitor gives the 1088x680 main window that the set-up test expects (1280 * 0.85
    // and 800 * 0.85).
    shell.monitor = MonitorInfo{1280, 800, 1};
    app.shell = &shell;
    app.core = &core;
    app.hooks = &hooks;
    // Settings are read at the time of the call, so a test may change `r.settings` after the rig
    // is built and before it runs the app.
    app.settings = [this] { return settings; };
    // This only notes the text and returns, so the initialiser has to stop by itself after a fatal
    // step; the tests rely on that.
    app.fatal = [this](const std::string& m, const std::string& e) { fatal.push_back(m + ": " + e); };
    app.apply_autostart = [this](bool on) { autostart.push_back(on); };
    app.set_overlay_enabled = [this](bool on) { overlay_enabled = on; };
    app.resource_dir = "/res";
  }
};

TEST(SetupStep, BuildsFitsAndShowsTheMainWindow) {
  Rig r;
  ASSERT_TRUE(desktop::setup_app(r.app).ok());
  auto main = r.shell.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->spec.page, "/");
  EXPECT_EQ(main->spec.title, "Velto");
  EXPECT_TRUE(main->spec.page_tooltips);
  EXPECT_EQ(main->spec.min_width, 680);
  // The spec follows later resizing: the window is created at 680x570, and by now it holds the
  // fitted size.
  EXPECT_EQ(main->spec.width, 1088);
  EXPECT_EQ(main->spec.height, 680);
  EXPECT_TRUE(main->visible);
  const auto calls = r.shell.calls();
  // A call that was never made gets the position past the end. A missing resize or centring thus
  // fails the comparison in which it should come first; a missing show is caught by the visibility
  // check above.
  auto pos = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  EXPECT_LT(pos("create_window main / 680x570"), pos("set_inner_size main 1088x680"));
  // Centring depends on the final size, so it has to follow the resize, and showing comes last so
  // that neither change is seen on screen.
  EXPECT_LT(pos("set_inner_size main 1088x680"), pos("center main"));
  EXPECT_LT(pos("center main"), pos("show main"));
  // The coordinator exists before the core initialiser's first step.
  const std::vector<std::string> steps = {"coordinator", "model", "transcription", "recording", "history",
                                          "ort", "register", "notetaker", "signals", "chimes"};
  EXPECT_EQ(r.core.steps, steps);
  EXPECT_TRUE(r.fatal.empty());
  EXPECT_TRUE(r.shell.tray_visible());
  // One entry means the login item was applied exactly once, here switched off.
  EXPECT_EQ(r.autostart, std::vector<bool>{false});
}

// The tray is visible only with the setting on and no_tray off. The hidden flag is honoured only
// in that case: rows two and three ask for a hidden start but have no visible tray, so the main
// window is shown.
TEST(SetupStep, HiddenStartsAndTrays) {
  struct Case {
    bool flag_hidden, no_tray, tray_setting;
    bool main_shown, tray_visible;
  } cases[] = {
      {true, false, true, false, true},
      {true, true, true, true, false},
      {true, false, false, true, false},
      {false, false, true, true, true},
  };
  for (const auto& c : cases) {
    Rig r;
    r.app.cli.start_hidden = c.flag_hidden;
    r.app.cli.no_tray = c.no_tray;
    r.settings.show_tray_icon = c.tray_setting;
    ASSERT_TRUE(desktop::setup_app(r.app).ok());
    EXPECT_EQ(r.shell.window("main")->visible, c.main_shown) << c.flag_hidden << c.no_tray << c.tray_setting;
    EXPECT_EQ(r.shell.tray_visible(), c.tray_visible) << c.flag_hidden << c.no_tray << c.tray_setting;
  }
}

TEST(SetupStep, OverlaySwitchFollowsTheOverlayStyle) {
  for (auto [style, on] : {std::pair{settings::OverlayStyle::None, false}, std::pair{settings::OverlayStyle::Minimal, true},
                           std::pair{settings::OverlayStyle::Live, true}}) {
    Rig r;
    r.settings.overlay_style = style;
    ASSERT_TRUE(desktop::setup_app(r.app).ok());
    // Comparing with a filled optional also fails when the switch was never set, which a plain
    // false for style None would hide.
    EXPECT_EQ(r.overlay_enabled, std::optional<bool>(on)) << int(style);
  }
}

// A missing monitor is not an error: the main window stays at its creation width, the overlay is
// left out, and the rest of the start-up goes on.
TEST(SetupStep, NoMonitorKeepsTheBuiltSizeAndMakesNoOverlay) {
  Rig r;
  r.shell.monitor.reset();
  ASSERT_TRUE(desktop::setup_app(r.app).ok());
  EXPECT_EQ(r.shell.window("main")->spec.width, 680);
  EXPECT_FALSE(r.shell.window("recording_overlay"));
  EXPECT_TRUE(r.fatal.empty());
}

TEST(SetupStep, MainWindowThatCannotBeBuiltIsAnError) {
  Rig r;
  r.shell.fail_create_window = true;
  EXPECT_FALSE(desktop::setup_app(r.app).ok());
  // Not even "coordinator" is recorded, so the main window is built before any core work starts
  // and its failure ends the set-up.
  EXPECT_TRUE(r.core.steps.empty());
}

// Each expected text is the initialiser's message, then ": " from the rig's callback, then the
// step's own error. Recording is not in the table because its always-on failure has a fallback,
// tested next.
TEST(CoreInitialiser, FatalTexts) {
  struct Case {
    const char* failing;
    const char* message;
  } cases[] = {
      {"model", "Failed to initialize model manager: model broke"},
      {"transcription", "Failed to initialize transcription manager: transcription broke"},
      {"history", "Failed to initialize history manager: history broke"},
      {"notetaker", "Failed to initialize the notetaker: notetaker broke"},
      {"signals", "failed to register transcription signal handlers: signals broke"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.core.failing = c.failing;
    desktop::initialize_core(r.app);
    ASSERT_EQ(r.fatal.size(), 1u) << c.failing;
    EXPECT_EQ(r.fatal[0], c.message);
    EXPECT_EQ(r.core.steps.back(), c.failing) << "nothing runs after a fatal step";
  }
}

TEST(CoreInitialiser, AlwaysOnMicrophoneThatFailsFallsBackToOnDemand) {
  Rig r;
  r.settings.always_on_microphone = true;
  r.core.failing = "recording+mic";
  desktop::initialize_core(r.app);
  EXPECT_TRUE(r.fatal.empty());
  // Guards the two indexed reads below. Entries 0 and 1 are "model" and "transcription", as no
  // coordinator start is recorded when the initialiser is called directly.
  ASSERT_GE(r.core.steps.size(), 4u);
  EXPECT_EQ(r.core.steps[2], "recording+mic");
  EXPECT_EQ(r.core.steps[3], "on-demand");
  // Reaching the last step shows that the fallback let the remaining start-up run.
  EXPECT_EQ(r.core.steps.back(), "chimes");
}

// The icon contrasts with the main window's theme: a light window gets the dark icon, a dark one
// the plain icon. With no main window the plain icon is used.
TEST(CoreInitialiser, TrayIconOverlayAndLoginItem) {
  struct Case {
    std::optional<bool> main_dark;  // nothing: no main window
    bool tray_setting;
    settings::OverlayPosition where;
    const char* icon;
    overlay::Size overlay;
  } cases[] = {
      {false, true, settings::OverlayPosition::Top, "/res/resources/tray_idle_dark.png", {152, 32}},
      {true, false, settings::OverlayPosition::Left, "/res/resources/tray_idle.png", {32, 152}},
      {std::nullopt, true, settings::OverlayPosition::Bottom, "/res/resources/tray_idle.png", {152, 32}},
  };
  for (const auto& c : cases) {
    Rig r;
    if (c.main_dark) {
      ASSERT_TRUE(r.shell.create_window(startup::main_window_spec(std::nullopt)).ok());
      ASSERT_TRUE(r.shell.set_theme("main", *c.main_dark).ok());
    }
    r.settings.show_tray_icon = c.tray_setting;
    r.settings.autostart_enabled = true;
    r.settings.overlay_position = c.where;
    // Accessory is set beforehand so that the check at the end proves the earlier policy was
    // restored, not merely reset to Regular.
    ASSERT_TRUE(r.shell.set_activation_policy(shell::ActivationPolicy::Accessory).ok());
    desktop::initialize_core(r.app);
    // The tray is created even when the setting is off, as in the second row; the setting decides
    // only whether it is visible.
    ASSERT_TRUE(r.shell.tray());
    EXPECT_EQ(r.shell.tray()->icon_path, c.icon);
    EXPECT_EQ(r.shell.tray()->tooltip, "Velto v0.1.6");
    // The tray is told its icon exists before the first refresh.
    EXPECT_TRUE(r.hooks.icon_created);
    EXPECT_EQ(r.hooks.refreshes, 1);
    EXPECT_EQ(r.shell.tray_visible(), c.tray_setting);
    EXPECT_EQ(r.autostart, std::vector<bool>{true});
    auto overlay = r.shell.window("recording_overlay");
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->spec.page, "src/overlay/index.html");
    EXPECT_EQ(overlay->spec.title, "Recording");
    EXPECT_EQ(overlay->spec.width, c.overlay.width);
    EXPECT_EQ(overlay->spec.height, c.overlay.height);
    EXPECT_FALSE(overlay->visible);
    EXPECT_FALSE(overlay->spec.focusable);
    // Created while nothing may activate, then the policy read before comes back.
    EXPECT_EQ(r.shell.activation_policy(), shell::ActivationPolicy::Accessory);
    const auto calls = r.shell.calls();
    auto at = std::find(calls.begin(), calls.end(), "create_window recording_overlay src/overlay/index.html " +
                                                        fmt::format("{}x{}", c.overlay.width, c.overlay.height));
    ASSERT_NE(at, calls.end());
    // The neighbouring entries are checked because the policy has to change right around the
    // creation: a check of the final policy alone would pass even if it had never been prohibited.
    EXPECT_EQ(*(at - 1), "policy prohibited");
    EXPECT_EQ(*(at + 1), "policy accessory");
  }
}

// Closing any window hides it and keeps it alive, so it can still be looked up afterwards. With a
// usable tray the policy drops to Accessory even though "main" is still visible; without one it
// stays Regular.
TEST(WindowEvents, CloseHidesAndDropsTheTaskbarPresenceWithATray) {
  struct Case {
    bool tray_setting, no_tray;
    shell::ActivationPolicy policy;
  } cases[] = {
      {true, false, shell::ActivationPolicy::Accessory},
      {false, false, shell::ActivationPolicy::Regular},
      {true, true, shell::ActivationPolicy::Regular},
  };
  for (const auto& c : cases) {
    Rig r;
    r.settings.show_tray_icon = c.tray_setting;
    r.app.cli.no_tray = c.no_tray;
    ASSERT_TRUE(r.shell.create_window(startup::main_window_spec(std::nullopt)).ok());
    ASSERT_TRUE(r.shell.create_window({.label = "notetaker_panel", .page = "src/notetaker/panel.html"}).ok());
    ASSERT_TRUE(r.shell.show("main").ok());
    desktop::on_close_requested(r.app, "notetaker_panel");
    EXPECT_FALSE(r.shell.window("notetaker_panel")->visible);
    EXPECT_TRUE(r.shell.window("main")->visible);
    EXPECT_EQ(r.shell.activation_policy(), c.policy) << c.tray_setting << c.no_tray;
  }
}

// A toggle wins over a cancel in the same command line, so the first row records one step.
// --start-hidden does not hide anything on a second launch: "main" is shown as with no flags. The
// last row has no program name, so the first argument must be parsed as well.
TEST(WindowEvents, ReopenAndSecondLaunch) {
  struct Case {
    std::vector<std::string> args;
    bool main_visible;
    std::vector<std::string> steps;
    bool shown, tray_recreated;
  } cases[] = {
      {{"velto", "--toggle-transcription", "--cancel"}, false, {"toggle transcribe CLI"}, false, false},
      {{"velto", "--toggle-post-process"}, false, {"toggle transcribe_with_post_process CLI"}, false, false},
      {{"velto", "--cancel"}, false, {"cancel"}, false, false},
      {{"velto", "--start-hidden"}, false, {}, true, true},
      {{"velto"}, false, {}, true, true},
      {{"--toggle-transcription"}, false, {"toggle transcribe CLI"}, false, false},
  };
  for (const auto& c : cases) {
    Rig r;
    ASSERT_TRUE(r.shell.create_window(startup::main_window_spec(std::nullopt)).ok());
    ASSERT_TRUE(r.shell.create_tray({"icon", "tip"}).ok());
    desktop::on_second_instance(r.app, c.args);
    EXPECT_EQ(r.core.steps, c.steps) << c.args.back();
    EXPECT_EQ(r.shell.window("main")->visible, c.shown) << c.args.back();
    const auto calls = r.shell.calls();
    // Hiding the tray icon once is the sign that it was taken away and put back.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "tray_visible false") == 1, c.tray_recreated) << c.args.back();
  }
  // Reopen with "main" visible leaves the tray alone.
  Rig r;
  ASSERT_TRUE(r.shell.create_window(startup::main_window_spec(std::nullopt)).ok());
  ASSERT_TRUE(r.shell.create_tray({"icon", "tip"}).ok());
  ASSERT_TRUE(r.shell.show("main").ok());
  desktop::on_reopen(r.app);
  const auto calls = r.shell.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "tray_visible false"), 0);
  EXPECT_EQ(calls.back(), "policy regular");
}

TEST(WindowEvents, ToggleWithoutCoordinatorPostsNothing) {
  Rig r;
  r.core.has_coordinator = false;
  desktop::on_second_instance(r.app, {"velto", "--toggle-transcription"});
  // The fake notes the toggle before refusing it, so the single entry is that attempt; no other
  // core step follows the refusal.
  EXPECT_EQ(r.core.steps, std::vector<std::string>{"toggle transcribe CLI"});
}

}  // namespace
}  // namespace velto
