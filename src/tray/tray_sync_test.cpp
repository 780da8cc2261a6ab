/*
 * Runs TrayController against a headless shell and reads the outcome from the shell's state and
 * from the log. Requests made by a test only queue work; shell.drain() then plays the main thread
 * and runs the queued applies, so the place of each drain decides which requests share an apply.
 * Rig supplies the icons, the settings and a tray that already exists, while one test builds a
 * bare controller to cover the time before that. The expected strings quote the log, so changing a
 * message in the controller means changing them here.
 */
#include "tray/tray_sync.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/shell/headless_shell.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velto::tray {
namespace {

namespace fs = std::filesystem;

// The sources capture this, so a Rig must stay where it was built. The controller is declared last
// and therefore destroyed first, while the shell and the settings it refers to are still alive.
struct Rig {
  testing_support::TempDir resources;
  shell::HeadlessShell shell;
  settings::AppSettings settings;
  bool light = false, warning = false;
  std::function<void()> during_snapshot;  // runs while a snapshot is gathered
  std::unique_ptr<TrayController> tray;

  Rig() {
    // The icons are copied to a temporary folder so that a test can delete one without touching
    // the originals.
    fs::create_directories(resources.path() / "resources");
    for (const auto& f : fs::directory_iterator(VELTO_TRAY_ICON_DIR))
      fs::copy_file(f.path(), resources.path() / "resources" / f.path().filename());
    settings.app_language = "en";
    TrayController::Options o;
    o.shell = &shell;
    o.resource_dir = resources.path();
    o.sources.settings = [this] { return settings; };
    o.sources.main_window_is_light_theme = [this] { return light; };
    o.sources.secure_input_warning = [this] { return warning; };
    o.sources.latest_entry = [this]() -> Result<std::optional<history::HistoryEntry>> {
      // The hook is emptied before it runs. It may itself request a refresh, which comes through
      // here again and would otherwise recurse without end.
      if (during_snapshot) std::exchange(during_snapshot, nullptr)();
      return std::optional<history::HistoryEntry>();
    };
    o.sources.now_ms = [] { return int64_t(0); };
    tray = std::make_unique<TrayController>(std::move(o));
    // Same order as in the application's contract: the tray is created first, then icon_created
    // opens the gate that lets requests through.
    EXPECT_TRUE(shell.create_tray({"", "Velto v0.1.6"}).ok());
    tray->icon_created();
  }
  size_t menus_installed() const {
    auto c = shell.calls();
    return size_t(std::count(c.begin(), c.end(), "tray_menu"));
  }
  // Cuts each line before " busy=", because the time taken differs from run to run. The "nothing
  // changed" line has no such part; find then returns npos and substr keeps the whole line.
  std::vector<std::string> applies(const testing_support::LogCapture& log) const {
    std::vector<std::string> out;
    for (const auto& m : log.messages())
      if (m.rfind("tray apply:", 0) == 0) out.push_back(m.substr(0, m.find(" busy=")));
    return out;
  }
};

// The first apply installs both parts, since nothing was installed before. Recording changes the
// icon and sets the menu's busy flag. Transcribing is busy too, so the menu compares equal and
// only the icon changes, as it does when the window turns light. The last request finds no
// difference, which leaves two menu installs in five applies.
TEST(TraySync, OnlyWhatChangedIsInstalled) {
  Rig r;
  testing_support::LogCapture log;
  r.tray->refresh_tray();
  r.shell.drain();
  r.tray->set_tray_state(TrayIconState::Recording);
  r.shell.drain();
  r.tray->set_tray_state(TrayIconState::Transcribing);
  r.shell.drain();
  r.light = true;  // the main window turned light
  r.tray->refresh_tray();
  r.shell.drain();
  r.tray->refresh_tray();
  r.shell.drain();
  const std::vector<std::string> expect = {
      "tray apply: icon=resources/tray_idle.png menu=rebuilt",
      "tray apply: icon=resources/tray_recording.png menu=rebuilt",
      "tray apply: icon=resources/tray_transcribing.png menu=unchanged",
      "tray apply: icon=resources/tray_transcribing_dark.png menu=unchanged",
      "tray apply: nothing changed",
  };
  EXPECT_EQ(r.applies(log), expect);
  EXPECT_EQ(r.menus_installed(), 2u);
  EXPECT_EQ(r.shell.tray_icon(), r.resources.path() / "resources/tray_transcribing_dark.png");
  EXPECT_EQ(r.shell.tray_tooltip(), "Velto v0.1.6");
  // Stops the test when no menu is installed, since the next line dereferences it.
  ASSERT_TRUE(r.shell.tray_menu());
  EXPECT_EQ(r.shell.tray_menu()->entries[2].id, "notetaker_start");
}

// While idle the warning changes both icon and menu. Recording has no warning icon, so when the
// warning ends during a recording the icon path stays the same and only the menu is rebuilt.
TEST(TraySync, TheSecureInputWarningWhileIdleAndWhileRecording) {
  Rig r;
  testing_support::LogCapture log;
  r.tray->refresh_tray();
  r.shell.drain();
  r.warning = true;
  r.tray->refresh_tray();
  r.shell.drain();
  r.tray->set_tray_state(TrayIconState::Recording);
  r.shell.drain();
  r.warning = false;
  r.tray->refresh_tray();
  r.shell.drain();
  const std::vector<std::string> expect = {
      "tray apply: icon=resources/tray_idle.png menu=rebuilt",
      "tray apply: icon=resources/tray_idle_warning.png menu=rebuilt",
      "tray apply: icon=resources/tray_recording.png menu=rebuilt",
      "tray apply: icon=unchanged menu=rebuilt",
  };
  EXPECT_EQ(r.applies(log), expect);
}

// Nothing is drained inside the loop, so the first request posts the apply and the other nine find
// it pending.
TEST(TraySync, ABurstOfRequestsCollapsesIntoOneApply) {
  Rig r;
  testing_support::LogCapture log;
  for (int i = 0; i < 10; ++i) {
    r.settings.selected_model = "model-" + std::to_string(i);
    r.tray->refresh_tray();
  }
  auto messages = log.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "tray sync: apply already pending"), 9);
  r.shell.drain();
  EXPECT_EQ(r.applies(log).size(), 1u);
  EXPECT_EQ(r.menus_installed(), 1u);
  // The apply used the newest request's snapshot: a request for it again changes nothing.
  r.tray->refresh_tray();
  r.shell.drain();
  EXPECT_EQ(r.applies(log).back(), "tray apply: nothing changed");
}

// The hook fires inside request 1, on the same thread, after it took its number. The nested
// refresh takes number 2 and stores its snapshot, so request 1 finds 1 < 2 and gives up. The test
// would deadlock if mu_ were held while a snapshot is built.
TEST(TraySync, AnOlderSnapshotNeverReplacesANewerOne) {
  Rig r;
  testing_support::LogCapture log;
  // While request 1 gathers its snapshot, request 2 runs to the end.
  r.during_snapshot = [&] {
    r.settings.selected_model = "newer";
    r.tray->refresh_tray();
  };
  r.tray->refresh_tray();
  EXPECT_TRUE(log.contains("tray sync: request 1 superseded by 2"));
  r.shell.drain();
  // Request 2 posted the only apply; a superseded request returns before it schedules one.
  EXPECT_EQ(r.applies(log).size(), 1u);
}

// A failed load is not remembered, so both requests try the file and both applies report the
// missing image. The menu goes in with the first apply and compares equal in the second, hence one
// install.
TEST(TraySync, AMissingIconIsReportedAndTheMenuStillInstalled) {
  Rig r;
  fs::remove(r.resources.path() / "resources/tray_recording.png");
  testing_support::LogCapture log;
  r.tray->set_tray_state(TrayIconState::Recording);
  r.shell.drain();
  r.tray->refresh_tray();
  r.shell.drain();
  auto messages = log.messages();
  const auto failed_loads = std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.rfind("Failed to load tray icon 'resources/tray_recording.png': ", 0) == 0;
  });
  EXPECT_EQ(failed_loads, 2);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Tray icon 'resources/tray_recording.png' is not loaded"), 2);
  EXPECT_EQ(r.menus_installed(), 1u);
  EXPECT_FALSE(r.shell.tray_icon());
}

// The icon succeeds in the first apply and is recorded, the menu fails and is not. That is why the
// second apply reads "icon=unchanged menu=rebuilt" although no setting changed.
TEST(TraySync, AFailedInstallIsRetriedByTheNextApply) {
  Rig r;
  r.shell.fail_tray_menu = true;
  testing_support::LogCapture log;
  r.tray->refresh_tray();
  r.shell.drain();
  EXPECT_TRUE(log.contains("Failed to set tray menu: tray_menu failed"));
  r.shell.fail_tray_menu = false;
  r.tray->refresh_tray();
  r.shell.drain();
  EXPECT_EQ(r.applies(log).back(), "tray apply: icon=unchanged menu=rebuilt");
  EXPECT_TRUE(r.shell.tray_menu());
  // A tooltip that cannot be set does not undo the installed menu.
  r.shell.fail_tray_tooltip = true;
  // A different language makes the menu state differ, which is needed to reach the tooltip call at
  // all.
  r.settings.app_language = "fr";
  r.tray->refresh_tray();
  r.shell.drain();
  EXPECT_TRUE(log.contains("Failed to set tray tooltip: tray_tooltip Velto v0.1.6 failed"));
  r.tray->refresh_tray();
  r.shell.drain();
  // The tooltip is still set to fail here, yet nothing is retried, because the menu was recorded
  // as installed.
  EXPECT_EQ(r.applies(log).back(), "tray apply: nothing changed");
}

// icon_created is never called, so no snapshot is built and the settings source is enough. The
// activity is recorded all the same, and a title is dropped before it reaches the shell.
TEST(TraySync, TheActivityIsKeptUntilTheIconExists) {
  shell::HeadlessShell shell;
  settings::AppSettings settings;
  TrayController::Options o;
  o.shell = &shell;
  o.sources.settings = [&] { return settings; };
  TrayController tray(std::move(o));
  tray.set_tray_state(TrayIconState::Recording);
  shell.drain();
  EXPECT_EQ(tray.activity(), TrayIconState::Recording);
  EXPECT_TRUE(shell.calls().empty());
  tray.set_tray_title("12 min left");
  EXPECT_TRUE(shell.calls().empty());
}

// No drain is needed, because the title goes straight to the shell instead of through a queued
// apply.
TEST(TraySync, TheTitleBesideTheIcon) {
  Rig r;
  r.tray->set_tray_title("Standup in 5 min");
  EXPECT_EQ(r.shell.tray_title(), "Standup in 5 min");
  r.tray->set_tray_title(std::nullopt);
  EXPECT_EQ(r.shell.tray_title(), std::nullopt);
}

}  // namespace
}  // namespace velto::tray
