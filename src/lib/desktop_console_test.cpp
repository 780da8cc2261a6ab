// What the desktop run writes to its standard error while a user works with it: a spoken
// dictation, then a meeting started and stopped on the notes page, with the tray menu rebuilt at
// every step and the overlay, the dictation card and the meeting's widget shown and hidden. GLib
// reports an object used after it was freed, or a call it refused, as a warning or critical line
// there; none may appear.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <regex>
#include <sstream>

#include "lib/testing/desktop_dictation_support.h"
#include "lib/testing/desktop_launch.h"
#include "notetaker/settings/notetaker_settings.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/audio/speech_fixture.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/pointer.h"
#include "platform/x11_testing/screenshot.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace desktop_testing;

// The lines of `console` in GLib's message format whose level is a warning or worse:
// "(prog:pid): GLib-GObject-CRITICAL **: 12:00:00.000: ...", "(prog:pid): Gtk-WARNING **: ...".
std::vector<std::string> glib_complaints(const std::string& console) {
  static const std::regex level(R"((^|[-\s])(CRITICAL|WARNING|ERROR) \*\*)");
  std::vector<std::string> found;
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, level)) found.push_back(line);
  return found;
}

TEST(GlibComplaints, AreFoundInTheConsole) {
  const std::string console =
      "velto://localhost/assets/index.js:1:2: CONSOLE INFO hello\n"
      "(co.mervale.velto:15652): GLib-GObject-WARNING **: 14:27:25.396: instance with invalid (NULL) class pointer\n"
      "(co.mervale.velto:15652): GLib-GObject-CRITICAL **: 14:27:25.396: g_signal_handlers_disconnect_matched: "
      "assertion 'G_TYPE_CHECK_INSTANCE (instance)' failed\n"
      "(velto:1): Gtk-WARNING **: 10:00:00.000: Negative content width\n"
      "** (velto:1): WARNING **: 10:00:00.000: no domain\n"
      "[2026-01-01][10:00:00][nodra_app_lib][WARN] a log line of our own\n"
      "velto://localhost/x.js: CONSOLE WARN the page's own warning\n";
  EXPECT_EQ(glib_complaints(console).size(), 4u) << console;
  EXPECT_TRUE(glib_complaints("(velto:1): Gtk-Message: 10:00:00.000: Failed to load module\n").empty());
}

// The status of the newest meeting in the notes database, or "" before there is one.
std::string newest_meeting_status(const fs::path& db_path) {
  std::error_code ec;
  if (!fs::exists(db_path, ec)) return "";
  sqlite3* db = nullptr;
  std::string status;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT status FROM meetings ORDER BY started_at DESC LIMIT 1", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      status = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return status;
}

// Where the notes page draws what the test presses, in page pixels from the window's corner: the
// sidebar's Notetaker section and the page header's start button, and the stop button of the
// recording bar that replaces it while a meeting records.
constexpr int kMeetingSidebarX = 28;
constexpr int kMeetingNotesY = 114;
constexpr int kMeetingStartX = 712;
constexpr int kMeetingStartY = 61;
constexpr int kMeetingStopX = 779;
constexpr int kMeetingStopY = 112;

// The main window is at least 680 by 570: a screen that holds it whole.
class DesktopConsole : public x11_testing::X11Suite {
 protected:
  static void SetUpTestSuite() { start_server("1024x768x24"); }
};

TEST_F(DesktopConsole, ADictationAndAMeetingLeaveNoGlibWarningsOnStandardError) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  desktop::testing::DesktopLaunch run(root.path(), display());
  const fs::path data = run.data_dir();
  prepare_dictation_data(data, [](settings::AppSettings& s) {
    s.onboarding_completed = true;
    s.theme = settings::Theme::Light;
    s.show_whats_new_on_update = false;
    s.update_checks_enabled = false;
  });
  notetaker::NotetakerSettings notes;
  notes.consent_acknowledged = true;
  notes.show_live_panel = false;
  notes.detect_calls = false;
  notes.auto_start = false;
  fs::create_directories(data / "notetaker");
  ASSERT_TRUE(
      notetaker::write_notetaker_settings_file(data / "notetaker" / notetaker::kNotetakerSettingsFile, notes).ok());
  auto speech = platform::audio::testing::make_speech_wav(root.path(), "phrase", "the cat sat on the mat", 48000, 1);
  ASSERT_FALSE(speech.empty());
  const fs::path shots = desktop::testing::DesktopLaunch::artifacts();
  std::string reason;

  ASSERT_TRUE(run.start());
  bool ok = run.logged("window main gets the answer of get_dictation_stats", 60s) &&
            x11_testing::wait_for_painted_screen(display(), 16, 30s);
  auto frame = x11_testing::find_window(display(), "Velto", 10s);
  const pid_t app = run.app_pid(10s);
  ok = ok && frame.has_value() && app > 0 && run.logged("Signal handlers registered", 30s);
  EXPECT_TRUE(ok) << run.log() << run.console();

  // A dictation: the overlay shows and hides, and the tray menu is rebuilt as it starts and ends.
  if (ok) {
    kill(app, SIGUSR2);
    ok = run.logged("Microphone is receiving samples", 30s);
  }
  if (ok) {
    auto played = testing_support::run_process({"/usr/bin/paplay", speech.string()}, {});
    EXPECT_EQ(played.exit_code, 0) << played.err;
    kill(app, SIGUSR2);
  }
  std::optional<history::HistoryEntry> saved;
  if (ok) saved = wait_for_new_entry(data, "");
  ok = ok && saved.has_value();
  EXPECT_TRUE(ok) << "the dictation did not end: " << run.log();

  // A meeting started and stopped on the notes page: its widget and live panel show and go.
  const fs::path notes_db = data / "notetaker" / "notes.db";
  if (ok) {
    x11_testing::click_at(display(), frame->x + kMeetingSidebarX, frame->y + kMeetingNotesY);
    ok = run.logged("window main gets the answer of notetaker_list_notes", 30s);
  }
  // A red button drawn at a point of the page.
  auto red_at = [&](int x, int y) {
    return eventually(
        [&] {
          auto p = x11_testing::screen_pixel(display(), frame->x + x, frame->y + y);
          return p && (*p)[0] > 150 && (*p)[1] < 110 && (*p)[2] < 110;
        },
        30s);
  };
  if (ok) {
    EXPECT_TRUE(red_at(kMeetingStartX, kMeetingStartY)) << "no start button on the notes page";
    x11_testing::click_at(display(), frame->x + kMeetingStartX, frame->y + kMeetingStartY);
    ok = run.logged("Notetaker started:", 30s) &&
         eventually(
             [&] {
               auto w = x11_testing::find_window_by_role(display(), "notetaker_widget");
               return w && w->viewable;
             },
             30s);
    EXPECT_TRUE(ok) << "no meeting started: " << run.log();
  }
  if (ok) {
    // The recording bar's red stop button is drawn where the start button was.
    EXPECT_TRUE(red_at(kMeetingStopX, kMeetingStopY)) << "no stop button on the recording bar";
    EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "desktop_notes_recording.png", &reason)) << reason;
    x11_testing::click_at(display(), frame->x + kMeetingStopX, frame->y + kMeetingStopY);
    ok = eventually(
        [&] {
          const std::string s = newest_meeting_status(notes_db);
          return s == "ready" || s == "failed";
        },
        120s);
    EXPECT_TRUE(ok) << "the meeting was not processed: " << newest_meeting_status(notes_db) << "\n" << run.log();
  }
  run.stop();
  const std::string console = run.console();
  const auto complaints = glib_complaints(console);
  std::string listed;
  for (const auto& line : complaints) listed += line + "\n";
  EXPECT_TRUE(complaints.empty()) << listed;
}

}  // namespace
}  // namespace velto
