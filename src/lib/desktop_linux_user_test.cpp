// What a Linux user sees and hears of the built executable, on a private X server, session bus
// and sound server: the chimes found beside the executable, the data folder and its files kept
// private (and the user's own texts kept out of the log), and the tray's notetaker items, read
// and clicked through a StatusNotifier host as a desktop's panel does.
#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <regex>
#include <thread>

#include "lib/testing/desktop_dictation_support.h"
#include "lib/testing/user_desktop_suite.h"
#include "notetaker/settings/notetaker_settings.h"
#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/notes_store.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/audio/speech_fixture.h"
#include "platform/shell/testing/status_notifier_host.h"
#include "platform/shell/testing/tray_panel.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/pointer.h"
#include "platform/x11_testing/screenshot.h"
#include "platform/x11_testing/window_frame.h"
#include "platform/x11_testing/x11_test_env.h"
#include "platform/x11_testing/xtest_keyboard.h"
#include "support/temp_dir.h"

// Xlib last: its macros clash with the project's names. Its Status macro goes too, since files
// compiled after this one in a batch use the project's Status.
#include <X11/Xlib.h>
#undef Status

namespace velto {
namespace {

using namespace desktop_testing;
using shell::testing::PanelMenu;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A calendar timestamp `seconds` from now, in UTC.
std::string ics_time(int seconds) {
  const std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// One calendar on 127.0.0.1 for the length of a test.
class CalendarServer {
 public:
  explicit CalendarServer(std::string ics) : ics_(std::move(ics)) {
    server_.Get("/team.ics", [this](const httplib::Request&, httplib::Response& res) { res.set_content(ics_, "text/calendar"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~CalendarServer() {
    server_.stop();
    listener_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/team.ics"; }

 private:
  std::string ics_;
  httplib::Server server_;
  int port_ = 0;
  std::thread listener_;
};

// Writes `stored` where the app reads the notetaker's settings in the data folder `data`.
Status write_notetaker_settings(const fs::path& data, const notetaker::NotetakerSettings& stored) {
  fs::create_directories(data / "notetaker");
  return notetaker::write_notetaker_settings_file(data / "notetaker" / notetaker::kNotetakerSettingsFile, stored);
}

// A notetaker user's settings: no calendar, popups, call detection or live panel; `consent`
// whether they agreed to recording calls before.
void store_notetaker_settings(const fs::path& data, bool consent) {
  notetaker::NotetakerSettings stored;
  stored.auto_start = false;
  stored.consent_acknowledged = consent;
  stored.show_live_panel = false;
  stored.detect_calls = false;
  stored.popup_enabled = false;
  ASSERT_TRUE(write_notetaker_settings(data, stored).ok());
}

// A user who agreed to recording calls and keeps the live-notes panel on, without call detection
// or popups; with a calendar, its meetings start recordings of themselves.
void store_live_panel_settings(const fs::path& data, const std::optional<std::string>& calendar_url) {
  notetaker::NotetakerSettings stored;
  if (calendar_url) stored.calendar_urls = {*calendar_url};
  stored.auto_start = calendar_url.has_value();
  stored.consent_acknowledged = true;
  stored.show_live_panel = true;
  stored.detect_calls = false;
  stored.popup_enabled = false;
  ASSERT_TRUE(write_notetaker_settings(data, stored).ok());
}

// What a copy of notes.db made without its write-ahead log holds, as a user's backup of the one
// file would: each meeting's "title|status" by start, or the error of the first step that failed
// ("no such table: meetings" for a file that holds nothing yet).
Result<std::vector<std::string>> meetings_in_copy_of_notes_db(const fs::path& data, const fs::path& scratch) {
  fs::create_directories(scratch);
  const fs::path copy = scratch / "notes-backup.db";
  fs::remove(copy);
  std::error_code ec;
  fs::copy_file(notes::notes_db_path(data), copy, ec);
  if (ec) return make_error(ec.message());
  auto db = notes::open_database(copy.string(), SQLITE_OPEN_READWRITE);
  if (!db) return std::move(db).take_error();
  auto stmt = notes::Statement::prepare(db->get(), "SELECT title, status FROM meetings ORDER BY started_at");
  if (!stmt) return std::move(stmt).take_error();
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return out;
    out.push_back(stmt->column_text(0) + "|" + stmt->column_text(1));
  }
}

// Presses one key (evdev code) on the test's X server, as a user would.
void press_key(x11_testing::XTestKeyboard& keyboard, uint16_t evdev) { keyboard.chord({evdev}); }

class DesktopLinuxUser : public x11_testing::X11Suite {};

// The start chime of a dictation comes from the executable's own resources; the data folder an
// earlier version left open (0755, files 0644) is the user's alone afterwards, and so is every
// file the run writes: the history, the notes, the recording and the log, which counts the
// user's snippets and words but holds none of their text.
TEST_F(DesktopLinuxUser, ChimesPlayAndTheDataFolderIsPrivate) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data, [](settings::AppSettings& s) {
    s.audio_feedback = true;
    s.audio_feedback_volume = 0.5f;
    s.sound_theme = settings::SoundTheme::Marimba;
    s.snippets = {{"addr", "Flat 3, Quayside Lane"}};
    s.custom_words = {"Quixotrel"};
  });
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "settings_store.json").c_str(), 0644);
  auto speech = platform::audio::testing::make_speech_wav(root.path(), "phrase", "the cat sat on the mat", 48000, 1);
  ASSERT_FALSE(speech.empty());

  VeltoChild velto(data, root.path() / "console.txt");
  start_hidden_desktop(velto, root.path(), display(), "unix:path=/nonexistent");
  const fs::path chime = testing_support::velto_executable().parent_path() / "resources" / "marimba_start.wav";
  const bool spoken = speak_one_dictation(velto, speech);
  const bool chimed = spoken && velto.logged("Chime '" + chime.string() + "' played on the system output", 30s);
  std::optional<history::HistoryEntry> saved;
  if (spoken) saved = wait_for_new_entry(data, "");
  const int status = velto.stop();
  const std::string all = velto.log();
  ASSERT_TRUE(spoken) << all;
  EXPECT_TRUE(chimed) << all;
  EXPECT_EQ(all.find("Failed to play sound"), std::string::npos) << all;
  ASSERT_TRUE(saved) << all;

  struct Case {
    fs::path path;
    unsigned mode;
  } cases[] = {{data, 0700},
               {data / "settings_store.json", 0600},
               {data / "history.db", 0600},
               {data / "recordings", 0700},
               {data / "recordings" / saved->file_name, 0600},
               {data / "logs", 0700},
               {data / "logs" / "velto.log", 0600},
               {notes::notes_db_path(data), 0600}};
  for (const auto& c : cases) EXPECT_EQ(mode_of(c.path), c.mode) << c.path;

  const size_t loaded = all.find("Loaded settings: ");
  ASSERT_NE(loaded, std::string::npos) << all;
  const std::string line = all.substr(loaded, all.find('\n', loaded) - loaded);
  EXPECT_NE(line.find("snippets: [1 item]"), std::string::npos) << line;
  EXPECT_NE(line.find("custom_words: [1 item]"), std::string::npos) << line;
  for (const char* text : {"Quayside", "Quixotrel"}) EXPECT_EQ(all.find(text), std::string::npos) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << velto.console();
}

// The tray lists the calendar's coming meeting and the library's notes, and its notetaker item
// starts a recording and stops it again.
TEST_F(DesktopLinuxUser, TrayListsMeetingsAndNotesAndDrivesTheNotetaker) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  // A meeting in half an hour: listed, but too far off for any automatic start.
  CalendarServer calendar("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:review-1\r\nSUMMARY:Design review\r\n"
                          "DTSTART:" + ics_time(1800) + "\r\nDTEND:" + ics_time(3600) +
                          "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data);
  {
    notetaker::NotetakerSettings stored;
    stored.calendar_urls = {calendar.url()};
    stored.auto_start = false;
    stored.consent_acknowledged = true;
    stored.show_live_panel = false;
    stored.detect_calls = false;
    ASSERT_TRUE(write_notetaker_settings(data, stored).ok());
    auto notes = notes::open_notes_store(notes::notes_db_path(data));
    ASSERT_TRUE(notes.ok()) << notes.error();
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    notes::fixture::add_note(*notes.value(), {.id = "20260101-090000-aaaa", .title = "Kick-off with Ana",
                                              .started_at = now - 3'600'000, .duration_ms = 1'800'000,
                                              .segments = {{"me", 0, 4000, "welcome to the project"}}});
  }
  std::string reason;
  auto bus = x11_testing::SessionBus::start(root.path() / "bus", &reason);
  if (!bus) GTEST_SKIP() << reason;
  auto tray = shell::testing::StatusNotifierHost::start(bus->address(), &reason);
  ASSERT_TRUE(tray) << reason;
  VeltoChild velto(data, root.path() / "console.txt");
  start_hidden_desktop(velto, root.path(), display(), bus->address());

  std::string outline;
  auto menu_has = [&](const std::string& text, std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
          outline = tray->menu_outline().value_or("");
          return outline.find(text) != std::string::npos;
        },
        timeout);
  };
  bool ok = tray->wait_for_item(30s);
  EXPECT_TRUE(ok) << velto.log();
  // The scheduler's first pass fetches the calendar; the notes are there from the start.
  const bool listed = ok && menu_has("'Design review\n", 60s) && menu_has("  'Kick-off with Ana'", 10s);
  EXPECT_TRUE(listed) << outline << velto.log();
  // The meeting's times read as the pages write them in English; with no dictation yet there is
  // no transcript to paste or copy.
  EXPECT_TRUE(std::regex_search(
      outline, std::regex("'Design review\n(Today|Tomorrow)  [0-9]{1,2}:[0-9]{2} [AP]M - [0-9]{1,2}:[0-9]{2} [AP]M'")))
      << outline;
  EXPECT_NE(outline.find("'Paste Last Transcript' disabled"), std::string::npos) << outline;
  EXPECT_NE(outline.find("'Copy Last Transcript' disabled"), std::string::npos) << outline;
  if (listed) {
    auto service = tray->item_service();
    auto path = tray->item_property("Menu");
    ASSERT_TRUE(service && path);
    PanelMenu panel(display(), bus->address(), *service, *path);
    EXPECT_TRUE(panel.shown(30s)) << "the panel never showed the menu";
    EXPECT_TRUE(x11_testing::wait_for_painted_screen(display(), 8, 20s));
    EXPECT_TRUE(x11_testing::save_screenshot(
        display(), desktop::testing::DesktopLaunch::artifacts() / "desktop_tray_meeting_and_note.png", &reason))
        << reason;
  }
  // Start from the menu: the recording runs and the item turns into its stop.
  const bool started = ok && tray->click("Start Notetaker") && menu_has("'Stop Notetaker'", 30s);
  EXPECT_TRUE(started) << outline << velto.log();
  const bool recording = started && velto.logged("Notetaker started: ", 30s);
  const bool stopped = started && tray->click("Stop Notetaker") && menu_has("'Start Notetaker'", 30s);
  EXPECT_TRUE(stopped) << outline << velto.log();
  const int status = velto.stop();
  EXPECT_TRUE(recording) << velto.log();
  EXPECT_EQ(velto.log().find("Notetaker start from tray"), std::string::npos) << velto.log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << velto.console();
}

// Under openbox, which keeps Alt+Space for its window menu: a stored Alt+Space binding is kept
// and warned about in the tray, while the factory binding (Ctrl+Alt+Space) is the hook's alone.
TEST_F(DesktopLinuxUser, AShortcutTheWindowManagerHoldsIsWarnedAboutAndTheDefaultIsFree) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  std::string reason;
  auto wm = x11_testing::start_window_manager(display(), root.path() / "wm", &reason);
  if (!wm) GTEST_SKIP() << reason;
  auto bus = x11_testing::SessionBus::start(root.path() / "bus", &reason);
  if (!bus) GTEST_SKIP() << reason;
  const std::string warning = "'\u26a0 Alt+Space is taken by another program'";

  struct Run {
    const char* name;
    std::optional<std::string> stored;  // none: the factory binding
    bool held;
  } runs[] = {{"a stored Alt+Space", "option+space", true}, {"the factory binding", std::nullopt, false}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    // A panel of its own for each run, so the menu read is this run's.
    auto tray = shell::testing::StatusNotifierHost::start(bus->address(), &reason);
    ASSERT_TRUE(tray) << reason;
    const fs::path home = root.path() / (r.stored ? "stored" : "factory");
    const fs::path data = home / "co.mervale.velto";
    prepare_dictation_data(data, [&](settings::AppSettings& s) {
      s.keyboard_implementation = settings::KeyboardImplementation::NodraKeys;
      if (r.stored) s.bindings["transcribe"].current_binding = *r.stored;
    });
    VeltoChild velto(data, home / "console.txt");
    start_hidden_desktop(velto, home, display(), bus->address());
    const bool ready = velto.logged("nodra-keys shortcuts initialized", 30s) && tray->wait_for_item(30s);
    std::string outline;
    // The tray's menu follows the registration; it shows the model submenu once built.
    const bool built = ready && eventually(
                                    [&] {
                                      outline = tray->menu_outline().value_or("");
                                      return outline.find("'Unload Model'") != std::string::npos &&
                                             (!r.held || outline.find(warning) != std::string::npos);
                                    },
                                    20s);
    const auto title = tray->item_property("Title");
    if (built && r.held) {
      auto service = tray->item_service();
      auto path = tray->item_property("Menu");
      if (service && path) {
        PanelMenu panel(display(), bus->address(), *service, *path);
        EXPECT_TRUE(panel.shown(30s)) << "the panel never showed the menu";
        EXPECT_TRUE(x11_testing::wait_for_painted_screen(display(), 8, 20s));
        EXPECT_TRUE(x11_testing::save_screenshot(
            display(), desktop::testing::DesktopLaunch::artifacts() / "desktop_tray_held_shortcut.png", &reason))
            << reason;
      }
    }
    const std::string all = velto.log();
    velto.stop();
    ASSERT_TRUE(ready) << all;
    EXPECT_TRUE(built) << outline << all;
    EXPECT_EQ(outline.find(warning) != std::string::npos, r.held) << outline;
    EXPECT_EQ(all.find("Shortcut 'transcribe' is held by another program") != std::string::npos, r.held) << all;
    EXPECT_EQ(title, r.held ? "Velto v0.1.6 \u2014 \u26a0 Alt+Space is taken by another program" : "Velto v0.1.6");
  }
}

// A meeting recorded from the tray is written into notes.db itself once it is saved, while the
// app runs, and the write-ahead log is folded in and removed when the user quits from the tray:
// a copy of that one file, which the settings name as the place of the notes, holds them.
TEST_F(DesktopLinuxUser, AMeetingIsInNotesDbItselfOnceSavedAndAfterQuit) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data);
  store_notetaker_settings(data, /*consent=*/true);
  std::string reason;
  auto bus = x11_testing::SessionBus::start(root.path() / "bus", &reason);
  if (!bus) GTEST_SKIP() << reason;
  auto tray = shell::testing::StatusNotifierHost::start(bus->address(), &reason);
  ASSERT_TRUE(tray) << reason;
  VeltoChild velto(data, root.path() / "console.txt");
  start_hidden_desktop(velto, root.path(), display(), bus->address());
  auto menu_has = [&](const std::string& text) {
    return eventually([&] { return tray->menu_outline().value_or("").find(text) != std::string::npos; }, 30s);
  };
  ASSERT_TRUE(tray->wait_for_item(30s)) << velto.log();
  ASSERT_TRUE(tray->click("Start Notetaker") && menu_has("'Stop Notetaker'")) << velto.log();
  ASSERT_TRUE(velto.logged("Notetaker started: ", 30s)) << velto.log();
  ASSERT_TRUE(tray->click("Stop Notetaker") && menu_has("'Start Notetaker'")) << velto.log();

  // Processed and saved: the file alone says so, with the app still running.
  Result<std::vector<std::string>> meetings = make_error("not read yet");
  const bool saved = eventually(
      [&] {
        meetings = meetings_in_copy_of_notes_db(data, root.path() / "backup");
        return meetings.ok() && meetings->size() == 1 && (*meetings)[0].find("|recording") == std::string::npos &&
               (*meetings)[0].find("|processing") == std::string::npos;
      },
      120s);
  EXPECT_TRUE(saved) << (meetings.ok() ? ::testing::PrintToString(*meetings) : meetings.error()) << velto.log();

  ASSERT_TRUE(tray->click("Quit")) << velto.log();
  const auto status = velto.wait_for_exit(60s);
  ASSERT_TRUE(status.has_value()) << "Quit did not end the run\n" << velto.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(fs::exists(notes::notes_db_path(data).string() + "-wal"));
  const auto after = meetings_in_copy_of_notes_db(data, root.path() / "backup");
  ASSERT_TRUE(after.ok()) << after.error();
  ASSERT_EQ(after->size(), 1u) << ::testing::PrintToString(*after);
  EXPECT_EQ((*after)[0].rfind("Meeting ", 0), 0u) << (*after)[0];
  if (saved) {
    EXPECT_EQ(*after, *meetings);
  }
}

// The tray's "Start Notetaker" before the user ever agreed to recording calls: the main window
// asks, and once the user ticks the box and presses "Start recording" (with the keyboard) the
// recording the tray asked for runs.
TEST_F(DesktopLinuxUser, TheTraysStartAsksForConsentAndThenRecords) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data, [](settings::AppSettings& s) { s.onboarding_completed = true; });
  store_notetaker_settings(data, /*consent=*/false);
  std::string reason;
  auto wm = x11_testing::start_window_manager(display(), root.path() / "wm", &reason);
  if (!wm) GTEST_SKIP() << reason;
  auto bus = x11_testing::SessionBus::start(root.path() / "bus", &reason);
  if (!bus) GTEST_SKIP() << reason;
  auto tray = shell::testing::StatusNotifierHost::start(bus->address(), &reason);
  ASSERT_TRUE(tray) << reason;
  auto keyboard = x11_testing::XTestKeyboard::open(display());
  ASSERT_TRUE(keyboard);
  VeltoChild velto(data, root.path() / "console.txt");
  start_hidden_desktop(velto, root.path(), display(), bus->address());
  ASSERT_TRUE(tray->wait_for_item(30s)) << velto.log();
  // The main window's page listens (it loads at start, hidden).
  ASSERT_TRUE(velto.logged("window main calls plugin:event|listen (notetaker-consent-required)", 60s)) << velto.log();

  ASSERT_TRUE(tray->click("Start Notetaker")) << velto.log();
  ASSERT_TRUE(velto.logged("Event notetaker-consent-required goes to 1 page listeners", 30s)) << velto.log();
  // The dialog is drawn over the notes page in the window brought forward: a dimmed corner.
  std::optional<x11_testing::XWindowState> frame;
  std::optional<std::array<int, 3>> corner;
  const bool dimmed = eventually(
      [&] {
        frame = x11_testing::find_window_by_role(display(), "main");
        if (!frame || !frame->viewable) return false;
        // Low in the sidebar, within this small screen.
        corner = x11_testing::screen_pixel(display(), frame->x + 6, frame->y + std::min(frame->height, 400) - 6);
        return corner && (*corner)[0] + (*corner)[1] + (*corner)[2] < 3 * 200;
      },
      30s);
  EXPECT_TRUE(x11_testing::save_screenshot(
      display(), desktop::testing::DesktopLaunch::artifacts() / "desktop_tray_consent.png", &reason))
      << reason;
  ASSERT_TRUE(dimmed) << (frame ? std::to_string(frame->x) + "," + std::to_string(frame->y) + " " +
                                      std::to_string(frame->width) + "x" + std::to_string(frame->height)
                                : "no main window")
                      << (corner ? " " + ::testing::PrintToString(*corner) : "") << velto.log();
  EXPECT_EQ(velto.log().find("Notetaker started: "), std::string::npos);
  // The window manager gave the window brought forward the keyboard (GTK keeps it on a child).
  ASSERT_TRUE(eventually([&] { return x11_testing::focus_within(display(), frame->id); }, 30s))
      << x11_testing::focused_window(display()) << " " << frame->id;

  // The dialog holds the focus: its close button, the copy button, then the box; then past
  // "Cancel" to "Start recording".
  constexpr uint16_t kTab = 15, kSpace = 57, kEnter = 28;
  for (int i = 0; i < 3; ++i) press_key(*keyboard, kTab);
  press_key(*keyboard, kSpace);
  for (int i = 0; i < 2; ++i) press_key(*keyboard, kTab);
  press_key(*keyboard, kEnter);
  const bool recording = velto.logged("Notetaker started: ", 30s);
  EXPECT_TRUE(recording) << velto.log();
  EXPECT_TRUE(
      eventually([&] { return tray->menu_outline().value_or("").find("'Stop Notetaker'") != std::string::npos; }, 30s));
  EXPECT_TRUE(
      notetaker::load_notetaker_settings(data / "notetaker" / notetaker::kNotetakerSettingsFile).consent_acknowledged);
  if (recording) {
    EXPECT_TRUE(tray->click("Stop Notetaker"));
  }
  const int status = velto.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << velto.console();
}

// The tray's "Check for Updates..." with the window closed: the window comes forward on the about
// page, which says what the check came to (this build has no update feed).
TEST_F(DesktopLinuxUser, TheTraysUpdateCheckShowsItsAnswer) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data, [](settings::AppSettings& s) {
    s.onboarding_completed = true;
    s.update_checks_enabled = true;
  });
  store_notetaker_settings(data, /*consent=*/true);
  std::string reason;
  auto wm = x11_testing::start_window_manager(display(), root.path() / "wm", &reason);
  if (!wm) GTEST_SKIP() << reason;
  auto bus = x11_testing::SessionBus::start(root.path() / "bus", &reason);
  if (!bus) GTEST_SKIP() << reason;
  auto tray = shell::testing::StatusNotifierHost::start(bus->address(), &reason);
  ASSERT_TRUE(tray) << reason;
  VeltoChild velto(data, root.path() / "console.txt");
  start_hidden_desktop(velto, root.path(), display(), bus->address());
  ASSERT_TRUE(tray->wait_for_item(30s)) << velto.log();
  ASSERT_TRUE(velto.logged("window main calls plugin:event|listen (check-for-updates)", 60s)) << velto.log();
  // The check the page makes at start is over before the user asks.
  ASSERT_TRUE(eventually([&] { return occurrences(velto.log(), "Update check failed") >= 1; }, 60s)) << velto.log();
  EXPECT_EQ(velto.log().find("window main calls get_log_dir_path"), std::string::npos);

  ASSERT_TRUE(tray->click("Check for Updates...")) << tray->menu_outline().value_or("");
  // The about page shows (it reads its folders as it opens) with the check's answer.
  EXPECT_TRUE(velto.logged("window main calls get_log_dir_path", 30s)) << velto.log();
  EXPECT_TRUE(eventually([&] { return occurrences(velto.log(), "Update check failed") >= 2; }, 30s)) << velto.log();
  std::optional<x11_testing::XWindowState> main;
  EXPECT_TRUE(eventually(
      [&] {
        main = x11_testing::find_window_by_role(display(), "main");
        return main && main->viewable && x11_testing::managed_and_shown(display(), main->id);
      },
      30s));
  // Drawn with the answer, once the page stands still.
  std::optional<std::vector<std::array<int, 3>>> seen;
  eventually(
      [&] {
        auto now = x11_testing::screen_area(display(), 0, 0, 400, 400);
        const bool still = now && seen && *now == *seen;
        seen = now;
        return still;
      },
      20s, 500ms);
  EXPECT_TRUE(x11_testing::save_screenshot(
      display(), desktop::testing::DesktopLaunch::artifacts() / "desktop_tray_update_check.png", &reason))
      << reason;
  const int status = velto.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << velto.console();
}

// Another program (a launcher, say) holds Ctrl+Alt+Space, the factory dictation binding, when
// Velto starts: the tray warns. The program quits and the user goes on to another window: the
// warning goes, with no restart. The log names the key the hook asked the X server for.
TEST_F(DesktopLinuxUser, ABindingAnotherProgramLetGoOfIsNoLongerWarnedAbout) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  std::string reason;
  auto bus = x11_testing::SessionBus::start(root.path() / "bus", &reason);
  if (!bus) GTEST_SKIP() << reason;
  auto tray = shell::testing::StatusNotifierHost::start(bus->address(), &reason);
  ASSERT_TRUE(tray) << reason;
  // The launcher's grab, in every lock variant (Caps Lock, Num Lock on Mod2), as such programs take it.
  Display* launcher = XOpenDisplay(display().c_str());
  ASSERT_NE(launcher, nullptr);
  const KeyCode space = XKeysymToKeycode(launcher, XStringToKeysym("space"));
  const unsigned ctrl_alt = ControlMask | Mod1Mask;
  for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    XGrabKey(launcher, space, ctrl_alt | lock, DefaultRootWindow(launcher), False, GrabModeAsync, GrabModeAsync);
  XSync(launcher, False);

  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data);
  VeltoChild velto(data, root.path() / "console.txt");
  start_hidden_desktop(velto, root.path(), display(), bus->address());
  const std::string warning = "\u26a0 Ctrl+Alt+Space is taken by another program";
  auto title_is = [&](const std::string& title) {
    return eventually([&] { return tray->item_property("Title") == title; }, 30s);
  };
  ASSERT_TRUE(tray->wait_for_item(30s)) << velto.log();
  EXPECT_TRUE(title_is("Velto v0.1.6 \u2014 " + warning)) << tray->item_property("Title").value_or("") << velto.log();
  EXPECT_TRUE(velto.logged("Key space (X keycode " + std::to_string(space) +
                           ") with modifier state 0xc is grabbed by another program"))
      << velto.log();
  // The warning reached the tray without the start waiting on itself: the main thread, registering
  // the binding, was never asked for the window's theme by the thread it waited for.
  EXPECT_EQ(velto.log().find("The main thread did not answer"), std::string::npos) << velto.log();

  XCloseDisplay(launcher);  // the launcher quits, and its grabs go with it
  Display* editor = XOpenDisplay(display().c_str());
  ASSERT_NE(editor, nullptr);
  const Window window = XCreateSimpleWindow(editor, DefaultRootWindow(editor), 0, 0, 200, 100, 0, 0, 0xffffff);
  XMapWindow(editor, window);
  XSync(editor, False);
  XSetInputFocus(editor, window, RevertToParent, CurrentTime);
  XSync(editor, False);
  EXPECT_TRUE(title_is("Velto v0.1.6")) << tray->item_property("Title").value_or("") << velto.log();
  EXPECT_TRUE(velto.logged("Shortcut 'transcribe' is no longer held by another program")) << velto.log();
  EXPECT_EQ(tray->menu_outline().value_or("").find(warning), std::string::npos) << tray->menu_outline().value_or("");
  velto.stop();
  XCloseDisplay(editor);
}

// A start from a terminal leaves nothing on it from the web engine's options: every page's
// process has run (each window's page answered), and none complained; and the log names no
// macOS input service.
TEST_F(DesktopLinuxUser, AStartSaysNothingOfTheWebEnginesOptionsOnTheTerminal) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data, [](settings::AppSettings& s) { s.onboarding_completed = true; });
  VeltoChild velto(data, root.path() / "console.txt");
  start_hidden_desktop(velto, root.path(), display(), "unix:path=/nonexistent", {{"JSC_SIGNAL_FOR_GC", std::nullopt}});
  for (const char* window : {"main", "recording_overlay"})
    EXPECT_TRUE(velto.logged(std::string("window ") + window + " gets the answer of get_app_settings", 60s)) << window;
  const int status = velto.stop();
  const std::string console = velto.console();
  EXPECT_EQ(console.find("invalid option"), std::string::npos) << console;
  EXPECT_EQ(console.find("JSC_"), std::string::npos) << console;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << console;
  // Nor does the log speak of macOS's input services, or of its Dock.
  const std::string log = velto.log();
  EXPECT_NE(log.find("Starting hidden with a tray icon: the window stays out of the taskbar"), std::string::npos)
      << log;
  std::smatch mac;
  EXPECT_FALSE(std::regex_search(
      log, mac, std::regex("Carbon|macOS|Dock icon|Accessory|Cmd\\+V|SecureInput|Accessibility permission")))
      << mac.str() << "\n"
      << log;
}

// A first start's main window stands in the middle of a 1600 by 1000 screen, framed by a window
// manager.
class DesktopMeetingWindows : public UserDesktopSuite {
 protected:
  static void SetUpTestSuite() { start_server("1600x1000x24"); }
};

// How many of the rectangle's pixels are lit orange: the level meter's dots as they light (the
// unlit ones are a dark brown, the widget's clock white).
int lit_pixels(const std::string& display, const x11_testing::XWindowState& w) {
  const auto area = x11_testing::screen_area(display, w.x, w.y, w.width, w.height);
  int lit = 0;
  if (area)
    for (const auto& p : *area) lit += p[0] > 180 && p[1] > 50 && p[2] < 130;
  return lit;
}

bool overlap(const x11_testing::XWindowState& a, const x11_testing::XWindowState& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The window's whole frame, title bar and borders included, as the window manager tells it,
// lies within the work area it tells.
void expect_framed_within_work_area(const std::string& display, const x11_testing::XWindowState& w) {
  const auto frame = x11_testing::frame_of(display, w.id);
  const auto work = x11_testing::work_area(display);
  ASSERT_TRUE(frame && work) << "the window manager tells no frame or work area";
  EXPECT_TRUE(work->contains(*frame)) << "frame " << frame->x << "," << frame->y << " " << frame->width << "x"
                                      << frame->height << " outside the work area " << work->x << "," << work->y << " "
                                      << work->width << "x" << work->height;
}

// The window, once the window manager has shown it and it has stood still for a moment.
std::optional<x11_testing::XWindowState> shown_and_still(const std::string& display, const std::string& role) {
  std::optional<x11_testing::XWindowState> w, last;
  eventually(
      [&] {
        w = x11_testing::find_window_by_role(display, role);
        return w && w->viewable && x11_testing::managed_and_shown(display, w->id);
      },
      90s);
  eventually(
      [&] {
        w = x11_testing::find_window_by_role(display, role);
        const bool still =
            last && w && last->x == w->x && last->y == w->y && last->width == w->width && last->height == w->height;
        last = w;
        return still;
      },
      10s, 300ms);
  return w && w->viewable ? w : std::nullopt;
}

// A calendar meeting starts a recording while the main window stands in the middle of the
// screen: the live-notes panel opens beside the window, covering none of its controls and
// within the screen, and the widget's level meter lights while the user speaks. The meeting's
// title stays out of the log of a run without debug mode.
TEST_F(DesktopMeetingWindows, ThePanelStandsBesideTheWindowAndTheWidgetsMeterLightsWhileTheUserSpeaks) {
  std::string reason;
  const std::string title = "Quarterly budget with Priya";
  CalendarServer calendar("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:budget-1\r\nSUMMARY:" + title +
                          "\r\nDTSTART:" + ics_time(-120) + "\r\nDTEND:" + ics_time(1800) +
                          "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data);
  store_live_panel_settings(data, calendar.url());
  auto speech = platform::audio::testing::make_speech_wav(
      root.path(), "speech", "the meeting is at nine and the plan is on the table for the team", 48000, 1);
  ASSERT_FALSE(speech.empty());

  // A user's start: the window shows, the log at its default level, no debug mode.
  VeltoChild velto(data, root.path() / "console.txt");
  velto.start({{"XDG_DATA_HOME", root.path().string()},
               {"XDG_CONFIG_HOME", (root.path() / "config").string()},
               {"XDG_CACHE_HOME", (root.path() / "cache").string()},
               {"DISPLAY", display()},
               {"NO_AT_BRIDGE", "1"},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
              {});
  std::optional<x11_testing::XWindowState> panel, widget, main;
  auto shown = [&](const char* role, std::optional<x11_testing::XWindowState>& w) {
    return eventually(
        [&] {
          w = x11_testing::find_window_by_role(display(), role);
          return w && w->viewable && x11_testing::managed_and_shown(display(), w->id);
        },
        90s);
  };
  ASSERT_TRUE(shown("notetaker_panel", panel) && shown("notetaker_widget", widget)) << velto.log();
  // Where the window manager put them once they stand still.
  std::optional<x11_testing::XWindowState> last;
  eventually(
      [&] {
        panel = x11_testing::find_window_by_role(display(), "notetaker_panel");
        main = x11_testing::find_window_by_role(display(), "main");
        const bool still = last && panel && main && last->x == panel->x && last->y == panel->y &&
                           last->height == panel->height;
        last = panel;
        return still;
      },
      10s, 300ms);
  ASSERT_TRUE(panel && main);
  EXPECT_FALSE(overlap(*panel, *main)) << "panel " << panel->x << "," << panel->y << " " << panel->width << "x"
                                       << panel->height << " over the main window " << main->x << "," << main->y
                                       << " " << main->width << "x" << main->height;
  EXPECT_GE(panel->y, 0);
  EXPECT_LE(panel->y + panel->height, 1000) << "the panel runs off the screen";
  EXPECT_GE(main->x, 0);
  EXPECT_GE(panel->width, 300);
  expect_framed_within_work_area(display(), *panel);

  // The user speaks: the widget's meter lights.
  ASSERT_TRUE(velto.logged("Notetaker recording: mic", 30s)) << velto.log();
  std::atomic<bool> playing{true};
  std::thread player([&] {
    for (int i = 0; i < 3 && playing; ++i) testing_support::run_process({"/usr/bin/paplay", speech.string()}, {});
  });
  int lit = 0;
  const bool lights = eventually(
      [&] {
        widget = x11_testing::find_window_by_role(display(), "notetaker_widget");
        return widget && (lit = lit_pixels(display(), *widget)) >= 6;
      },
      30s, 50ms);
  EXPECT_TRUE(x11_testing::save_screenshot(
      display(), desktop::testing::DesktopLaunch::artifacts() / "desktop_meeting_beside_the_window.png", &reason))
      << reason;
  playing = false;
  player.join();
  EXPECT_TRUE(lights) << lit << " lit pixels in the widget";

  const int status = velto.stop();
  const std::string all = velto.log();
  EXPECT_NE(all.find("Notetaker started: "), std::string::npos) << all;
  EXPECT_EQ(all.find(title), std::string::npos) << all;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << velto.console();
}

// Where the main window's page draws the sidebar's Notetaker button, from the window's corner.
constexpr int kNotesSidebarX = 28;
constexpr int kNotesButtonY = 114;

// The centre of the notes page's record-red button (its Start Notetaker before a recording, the
// recording banner's Stop during one) that shows within `area` of the screen, found in the
// screenshot: rows holding 24 pixels of its fill side by side, above and below its label (whose
// rows hold less), spanning at least 18 rows. A tab's underline of the accent red is thinner, a
// dot or a text narrower.
std::optional<std::pair<int, int>> record_button(const std::string& display, const x11_testing::XWindowState& area) {
  const auto pixels = x11_testing::screen_area(display, area.x, area.y, area.width, area.height);
  if (!pixels) return std::nullopt;
  const auto red = [](const std::array<int, 3>& p) {
    auto near = [&](int r, int g, int b) { return std::abs(p[0] - r) + std::abs(p[1] - g) + std::abs(p[2] - b) < 20; };
    return near(210, 58, 42) || near(240, 96, 79);  // the light and the dark theme's
  };
  struct Row {
    int y, centre, width;
  };
  std::vector<Row> button;  // the filled rows of one button, top to bottom
  for (int y = 0; y < area.height; ++y) {
    Row widest{y, 0, 0};
    int run = 0;
    for (int x = 0; x <= area.width; ++x) {
      if (x < area.width && red((*pixels)[size_t(y) * size_t(area.width) + size_t(x)])) {
        ++run;
        continue;
      }
      if (run > widest.width) widest = {y, x - run / 2, run};
      run = 0;
    }
    if (widest.width < 24) continue;
    // A row too far below the last one's starts another button.
    if (!button.empty() && y - button.back().y > 14) {
      if (button.back().y - button.front().y >= 18) break;
      button.clear();
    }
    button.push_back(widest);
  }
  if (button.empty() || button.back().y - button.front().y < 18) return std::nullopt;
  const auto widest =
      std::max_element(button.begin(), button.end(), [](const Row& a, const Row& b) { return a.width < b.width; });
  return std::make_pair(area.x + widest->centre, area.y + (button.front().y + button.back().y) / 2);
}

// A screen of 800 by 600, too small for the main window and the live-notes panel side by side.
class SmallScreenMeeting : public UserDesktopSuite {
 protected:
  static void SetUpTestSuite() { start_server("800x600x24"); }
};

// The user starts a recording from the notes page on a small screen: the live-notes panel opens
// over the window's side without covering the recording banner's Stop, both windows lie wholly
// within the work area, and Stop, clicked where the user sees it, ends the recording.
TEST_F(SmallScreenMeeting, TheLiveNotesPanelLeavesTheRecordingsStopInViewAndItEndsTheRecording) {
  std::string reason;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data, [](settings::AppSettings& s) { s.onboarding_completed = true; });
  store_live_panel_settings(data, std::nullopt);

  VeltoChild velto(data, root.path() / "console.txt");
  velto.start(desktop_child_env(root.path(), display(), "unix:path=/nonexistent"), {"--debug"});
  auto main = shown_and_still(display(), "main");
  ASSERT_TRUE(main) << velto.log();
  ASSERT_TRUE(velto.logged("window main gets the answer of get_dictation_stats", 60s)) << velto.log();
  ASSERT_TRUE(x11_testing::wait_for_painted_screen(display(), 16, 30s));

  // The notes page, and its Start Notetaker.
  ASSERT_TRUE(x11_testing::click_at(display(), main->x + kNotesSidebarX, main->y + kNotesButtonY));
  // Pressed once the page has come to rest: it slides in as it opens.
  std::optional<std::pair<int, int>> start, seen;
  ASSERT_TRUE(eventually(
      [&] {
        seen = start;
        start = record_button(display(), *main);
        return start && start == seen;
      },
      30s, 200ms))
      << "the notes page showed no Start Notetaker";
  ASSERT_TRUE(x11_testing::click_at(display(), start->first, start->second));
  ASSERT_TRUE(velto.logged("Notetaker started: ", 30s)) << velto.log();

  auto panel = shown_and_still(display(), "notetaker_panel");
  main = shown_and_still(display(), "main");
  ASSERT_TRUE(panel && main) << velto.log();
  expect_framed_within_work_area(display(), *panel);
  expect_framed_within_work_area(display(), *main);
  EXPECT_GE(panel->width, 300);
  // The banner's Stop shows, beside the panel.
  std::optional<std::pair<int, int>> stop, stop_seen;
  const bool stop_shown = eventually(
      [&] {
        stop_seen = stop;
        stop = record_button(display(), *main);
        return stop && stop == stop_seen;
      },
      30s, 200ms);
  EXPECT_TRUE(x11_testing::save_screenshot(
      display(), desktop::testing::DesktopLaunch::artifacts() / "desktop_small_screen_meeting.png", &reason))
      << reason;
  ASSERT_TRUE(stop_shown) << "the recording's Stop is not in view: panel " << panel->x << "," << panel->y << " "
                          << panel->width << "x" << panel->height << ", main window " << main->x << "," << main->y
                          << " " << main->width << "x" << main->height;
  EXPECT_FALSE(panel->x <= stop->first && stop->first < panel->x + panel->width && panel->y <= stop->second &&
               stop->second < panel->y + panel->height);

  // Clicked where it shows, it ends the recording: the widget goes and the note is no longer
  // recording.
  ASSERT_TRUE(x11_testing::click_at(display(), stop->first, stop->second));
  EXPECT_TRUE(velto.logged("window main calls notetaker_stop", 20s)) << velto.log();
  EXPECT_TRUE(eventually(
      [&] {
        auto widget = x11_testing::find_window_by_role(display(), "notetaker_widget");
        return !widget || !widget->viewable;
      },
      30s))
      << velto.log();
  std::vector<std::string> meetings;
  EXPECT_TRUE(eventually(
      [&] {
        auto listed = meetings_in_copy_of_notes_db(data, root.path() / "copies");
        if (listed.ok()) meetings = listed.value();
        return meetings.size() == 1 && meetings[0].find("|recording") == std::string::npos;
      },
      30s))
      << ::testing::PrintToString(meetings);
  const int status = velto.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << velto.console();
}

// A screen of 1280 by 800 for a user whose main window stays hidden.
class HiddenWindowMeeting : public UserDesktopSuite {
 protected:
  static void SetUpTestSuite() { start_server("1280x800x24"); }
};

// A calendar meeting starts a recording while the main window is hidden (the app started from
// the tray): no window shows the frame the window manager draws, and the live-notes panel still
// lies wholly within the work area, title bar and borders included, 12 points in from its top
// and its bottom.
TEST_F(HiddenWindowMeeting, TheLiveNotesPanelsWholeFrameLiesWithinTheWorkArea) {
  std::string reason;
  CalendarServer calendar(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:sync-1\r\nSUMMARY:Weekly sync\r\n"
      "DTSTART:" +
      ics_time(-120) + "\r\nDTEND:" + ics_time(1800) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data);
  store_live_panel_settings(data, calendar.url());

  VeltoChild velto(data, root.path() / "console.txt");
  start_hidden_desktop(velto, root.path(), display(), "unix:path=/nonexistent");
  auto panel = shown_and_still(display(), "notetaker_panel");
  ASSERT_TRUE(panel) << velto.log();
  auto main = x11_testing::find_window_by_role(display(), "main");
  EXPECT_FALSE(main && main->viewable);
  expect_framed_within_work_area(display(), *panel);
  // As tall as the work area allows, with a margin of 12 above and below its frame.
  const auto frame = x11_testing::frame_of(display(), panel->id);
  const auto work = x11_testing::work_area(display());
  ASSERT_TRUE(frame && work);
  EXPECT_EQ(frame->y, work->y + 12) << velto.log();
  EXPECT_EQ(frame->y + frame->height, work->y + work->height - 12) << velto.log();
  EXPECT_TRUE(x11_testing::save_screenshot(
      display(), desktop::testing::DesktopLaunch::artifacts() / "desktop_hidden_window_meeting.png", &reason))
      << reason;
  const int status = velto.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << velto.console();
}

}  // namespace
}  // namespace velto
