// The notetaker's windows and background loops through the built executable, as a user meets
// them: a private X server, session bus and sound server, a calendar served on 127.0.0.1, and
// the notetaker settings stored in the data folder. The calendar starts a recording whose widget
// docks at its stored spot; a drag of the widget snaps it to the nearest edge and stores the new
// spot; the silent recording stops on its own. A recording program named like a meeting program
// raises the "meeting detected" popup.
#include <gtest/gtest.h>

#include <httplib.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "audio_toolkit/audio/utils/wav_track.h"
#include "lib/testing/desktop_launch.h"
#include "models/trained_words/trained_words.h"
#include "notetaker/calendar/calendar_test_feeds.h"
#include "notetaker/settings/notetaker_settings.h"
#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/notes_store.h"
#include "notetaker/store/notes_writes.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/screenshot.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace velto::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::DesktopLaunch;
using testing_support::eventually;

constexpr int kScreenWidth = 1024, kScreenHeight = 768;

// A calendar timestamp `seconds` from now, in UTC.
std::string ics_time(int seconds) {
  const std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// One calendar on 127.0.0.1 for the length of a test. A held one answers only once released
// (or when the test ends, or after two minutes): a calendar server that is slow to answer.
class CalendarServer {
 public:
  explicit CalendarServer(std::string ics, bool held = false) : ics_(std::move(ics)), held_(held) {
    server_.Get("/team.ics", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      {
        std::unique_lock lock(mu_);
        released_.wait_for(lock, 120s, [this] { return !held_; });
      }
      answered = true;
      res.set_content(ics_, "text/calendar");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~CalendarServer() {
    release();
    server_.stop();
    listener_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/team.ics"; }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    released_.notify_all();
  }
  std::atomic<int> hits{0};
  std::atomic<bool> answered{false};

 private:
  std::string ics_;
  std::mutex mu_;
  std::condition_variable released_;
  bool held_;  // guarded by mu_
  httplib::Server server_;
  int port_ = 0;
  std::thread listener_;
};

// Peak resident memory of a process, in kB (VmHWM).
long peak_resident_kb(pid_t pid) {
  std::istringstream status(testing_support::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Whether the process has ended (and been reaped, or is only left to be).
bool ended(pid_t pid) {
  const std::string stat = testing_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

Status store_notetaker_settings(const DesktopLaunch& run, const notetaker::NotetakerSettings& s) {
  fs::create_directories(run.data_dir() / "notetaker");
  return notetaker::write_notetaker_settings_file(run.data_dir() / "notetaker" / notetaker::kNotetakerSettingsFile, s);
}

std::optional<x11_testing::XWindowState> shown(const std::string& display, const std::string& label,
                                               std::chrono::milliseconds timeout) {
  std::optional<x11_testing::XWindowState> found;
  eventually(
      [&] {
        found = x11_testing::find_window_by_role(display, label);
        return found && found->viewable;
      },
      timeout);
  if (found && !found->viewable) found.reset();
  return found;
}

// Some of the window's pixels differ from the screen's empty background: its page was drawn.
bool drawn(const std::string& display, const x11_testing::XWindowState& w) {
  const auto background = x11_testing::screen_pixel(display, 1, kScreenHeight / 2);
  for (int dy = 2; dy < w.height; dy += 4)
    for (int dx = 2; dx < w.width; dx += 4) {
      const auto p = x11_testing::screen_pixel(display, w.x + dx, w.y + dy);
      if (p && background && *p != *background) return true;
    }
  return false;
}

class DesktopNotetaker : public x11_testing::X11Suite {
 protected:
  static void SetUpTestSuite() { start_server(std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24"); }
};

TEST_F(DesktopNotetaker, CalendarStartShowsTheWidgetWhichSnapsAfterADragAndTheSilentRecordingStopsOnItsOwn) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  // A meeting that began two minutes ago and is just over: within the automatic start's five
  // minutes, and a silent recording of it counts as over one minute after it starts.
  CalendarServer calendar("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:standup-1\r\nSUMMARY:Team standup\r\n"
                          "DTSTART:" + ics_time(-120) + "\r\nDTEND:" + ics_time(2) +
                          "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  testing_support::TempDir root;
  DesktopLaunch run(root.path(), display());
  ASSERT_TRUE(run.store_settings().ok());
  notetaker::NotetakerSettings stored;
  stored.calendar_urls = {calendar.url()};
  stored.auto_start = true;
  stored.consent_acknowledged = true;
  stored.show_live_panel = false;
  stored.detect_calls = false;
  stored.widget_position = notetaker::WidgetPosition::Right;
  stored.widget_offset = 0.5;
  ASSERT_TRUE(store_notetaker_settings(run, stored).ok());
  ASSERT_TRUE(run.start());
  const fs::path shots = DesktopLaunch::artifacts();
  std::string reason;

  // The scheduler's first pass fetches the calendar and starts the meeting: the widget docks on
  // the right edge at the middle (26 x 76, 4 points in), and the "started" popup shows.
  const auto widget = shown(display(), "notetaker_widget", 90s);
  ASSERT_TRUE(widget) << run.log() << run.console();
  EXPECT_GE(calendar.hits.load(), 1);
  EXPECT_EQ(widget->x, kScreenWidth - 26 - 4);
  EXPECT_EQ(widget->y, 4 + (kScreenHeight - 76 - 8) / 2);
  EXPECT_EQ(widget->width, 26);
  EXPECT_EQ(widget->height, 76);
  const auto states = x11_testing::window_states(display(), widget->id);
  EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_SKIP_TASKBAR"), states.end());
  const auto popup = shown(display(), "notetaker_popup", 10s);
  EXPECT_TRUE(popup) << "no popup for the automatic start";
  EXPECT_TRUE(run.logged("window notetaker_widget calls", 30s)) << run.log();
  EXPECT_TRUE(eventually([&] { return drawn(display(), *widget); }, 10s)) << "the widget's page was not drawn";
  EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "desktop_notetaker_widget.png", &reason)) << reason;

  // The user drags the widget up near the top edge, a little left of the middle, and lets go.
  // Under the pointer it grows to 26 x 140 with its buttons at the bottom; the drag takes it by
  // its top, clear of them.
  ASSERT_TRUE(x11_testing::move_pointer(display(), widget->x + 13, widget->y + 10));
  std::optional<x11_testing::XWindowState> grown;
  EXPECT_TRUE(eventually(
      [&] {
        grown = x11_testing::find_window_by_role(display(), "notetaker_widget");
        return grown && grown->height == 140;
      },
      10s))
      << "the widget did not grow under the pointer";
  if (!grown) grown = widget;
  const int from_x = grown->x + 13, from_y = grown->y + 12;
  const int to_x = 400, to_y = 60;
  ASSERT_TRUE(x11_testing::move_pointer(display(), from_x, from_y));
  ASSERT_TRUE(x11_testing::press_button(display(), true));
  // A few small steps past the page's drag threshold: the page asks the window to follow the
  // pointer, and from then on every step of the pointer takes the window with it.
  for (int i = 1; i <= 4; ++i) x11_testing::move_pointer(display(), from_x - 3 * i, from_y);
  EXPECT_TRUE(run.logged("window notetaker_widget calls plugin:window|start_dragging", 30s)) << run.log();
  const int steps = 30;
  for (int i = 1; i <= steps; ++i)
    x11_testing::move_pointer(display(), from_x - 12 + (to_x - from_x + 12) * i / steps, from_y + (to_y - from_y) * i / steps);
  // The window follows the pointer in its own time; on a busy machine it may still be on its
  // way. Let go once it has caught up and stands still; while the button is held, a pause on the
  // way is no drop.
  std::optional<int> last_x;
  const bool caught_up = eventually(
      [&] {
        auto w = x11_testing::find_window_by_role(display(), "notetaker_widget");
        const bool still = w && last_x == w->x;
        last_x = w ? std::optional<int>(w->x) : std::nullopt;
        return still && std::abs(w->x - to_x) <= 40;
      },
      30s, 100ms);
  EXPECT_TRUE(caught_up) << "the dragged widget stayed at x " << (last_x ? std::to_string(*last_x) : "?") << "\n"
                         << run.log();
  // Held still at the spot for longer than a drop takes: it stays under the pointer until let go.
  EXPECT_TRUE(run.logged("A window stands still under a held mouse button: no drop yet", 30s)) << run.log();
  EXPECT_EQ(run.log().find("Notetaker: widget dropped at"), std::string::npos) << "it docked while still held";
  ASSERT_TRUE(x11_testing::press_button(display(), false));
  // Away from the widget, so that it collapses again.
  x11_testing::move_pointer(display(), kScreenWidth / 2, kScreenHeight / 2);

  // It docks at the top, the spot is stored, and the pages are told to read the settings again.
  const fs::path settings_file = run.data_dir() / "notetaker" / notetaker::kNotetakerSettingsFile;
  // The spot follows where the window stood when it was let go, not where the pointer was
  // aimed: the window may be left a little behind. Its left edge x gives offset
  // (x - 4) / (1024 - 92), give or take the width of an expanded widget.
  ASSERT_TRUE(last_x);
  const double want_offset = (*last_x - 4.0) / (kScreenWidth - 92.0);
  std::optional<notetaker::NotetakerSettings> saved;
  eventually(
      [&] {
        auto parsed = notetaker::parse_notetaker_settings(testing_support::read_file(settings_file));
        if (parsed.ok() && parsed->widget_position == notetaker::WidgetPosition::Top) saved = *parsed;
        return saved && std::abs(saved->widget_offset - want_offset) <= 0.06;
      },
      20s);
  ASSERT_TRUE(saved) << testing_support::read_file(settings_file) << run.log();
  EXPECT_NEAR(saved->widget_offset, want_offset, 0.06);
  EXPECT_EQ(saved->calendar_urls, stored.calendar_urls) << "the snap saved over other settings";
  EXPECT_TRUE(saved->auto_start);
  EXPECT_TRUE(run.logged("notetaker-settings-changed", 10s)) << run.log();
  // At the top, 4 points in, at the stored offset, collapsed (84 wide): the pointer has left it,
  // and after the drag the page is told so even though it took the pointer's entry mid-drag.
  std::optional<x11_testing::XWindowState> docked;
  auto at_offset = [&](int width) {
    return docked->width == width &&
           std::abs(docked->x - (4 + saved->widget_offset * (kScreenWidth - width - 8))) <= 1;
  };
  // A slow machine may reach this a minute after the start, when the countdown has already
  // expanded the widget (160 wide) at the same spot.
  const auto counting = [&] {
    return run.log().find("Notetaker: call looks over, stopping in 15 s unless kept") != std::string::npos;
  };
  const bool landed = eventually(
      [&] {
        docked = x11_testing::find_window_by_role(display(), "notetaker_widget");
        return docked && docked->viewable && docked->y == 4 && docked->height == 26 &&
               (at_offset(84) || (counting() && at_offset(160)));
      },
      10s);
  EXPECT_TRUE(landed) << "widget at "
                      << (docked ? std::to_string(docked->x) + "," + std::to_string(docked->y) + " " +
                                       std::to_string(docked->width) + "x" + std::to_string(docked->height)
                                 : std::string("nowhere"))
                      << ", wanted the top edge at offset " << saved->widget_offset << "\n"
                      << run.log();
  EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "desktop_notetaker_widget_snapped.png", &reason)) << reason;

  // Nobody speaks: a minute after the start the countdown expands the widget, then the recording
  // stops on its own and the widget goes.
  EXPECT_TRUE(run.logged("Notetaker: call looks over, stopping in 15 s unless kept", 80s)) << run.log();
  EXPECT_TRUE(eventually(
      [&] {
        auto w = x11_testing::find_window_by_role(display(), "notetaker_widget");
        return w && w->viewable && w->width == 160 && w->y == 4;
      },
      5s))
      << "the counting widget did not expand";
  // The page draws the countdown into the wider window.
  (void)eventually(
      [&] {
        auto w = x11_testing::find_window_by_role(display(), "notetaker_widget");
        return w && w->width == 160 && drawn(display(), *w);
      },
      10s);
  EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "desktop_notetaker_widget_countdown.png", &reason))
      << reason;
  EXPECT_TRUE(run.logged("Notetaker: stopping on its own, the call is over", 30s)) << run.log();
  EXPECT_TRUE(eventually(
      [&] {
        auto w = x11_testing::find_window_by_role(display(), "notetaker_widget");
        return !w || !w->viewable;
      },
      10s))
      << "the widget stayed after the stop";

  run.stop();
  const std::string all = run.log();
  std::ofstream(shots / "desktop_notetaker_run.log") << all;
  EXPECT_EQ(all.find("Refused"), std::string::npos) << all;
  EXPECT_EQ(all.find("could not save Dedi Zer spot"), std::string::npos) << all;
  EXPECT_EQ(run.console().find("CONSOLE JS ERROR"), std::string::npos) << run.console();
}

TEST_F(DesktopNotetaker, ARecordingProgramNamedLikeAMeetingProgramRaisesThePopup) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  DesktopLaunch run(root.path(), display());
  ASSERT_TRUE(run.store_settings().ok());
  notetaker::NotetakerSettings stored;
  stored.consent_acknowledged = true;
  stored.detect_calls = true;
  stored.auto_start = false;
  ASSERT_TRUE(store_notetaker_settings(run, stored).ok());
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.logged("window main gets the answer of", 90s)) << run.log() << run.console();
  EXPECT_FALSE(x11_testing::find_window_by_role(display(), "notetaker_popup").has_value());

  x11_testing::BackgroundProcess call({"/usr/bin/parec", "--client-name=zoom", "--device=velto_in"}, {},
                                      root.path() / "call.raw");
  const auto started = std::chrono::steady_clock::now();
  const auto popup = shown(display(), "notetaker_popup", 40s);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(popup) << run.log();
  // Asked only once the program had held the microphone for five seconds.
  EXPECT_GE(waited, 5s);
  EXPECT_EQ(popup->width, 420);
  EXPECT_EQ(popup->height, 64);
  EXPECT_EQ(popup->x, kScreenWidth - 420 - 16);
  EXPECT_EQ(popup->y, kScreenHeight - 64 - 16);
  EXPECT_TRUE(run.logged("window notetaker_popup gets the answer of notetaker_popup_data", 20s)) << run.log();
  EXPECT_TRUE(eventually([&] { return drawn(display(), *popup); }, 10s)) << "the popup's page was not drawn";
  std::string reason;
  EXPECT_TRUE(x11_testing::save_screenshot(display(), DesktopLaunch::artifacts() / "desktop_notetaker_call_popup.png",
                                           &reason))
      << reason;
  run.stop();
  EXPECT_EQ(run.console().find("CONSOLE JS ERROR"), std::string::npos) << run.console();
}

// How many colours a window shows, up to 64: a page that drew more than its background.
size_t colours_in(const std::string& display, const x11_testing::XWindowState& w) {
  const auto area = x11_testing::screen_area(display, w.x, w.y, w.width, w.height);
  std::set<std::array<int, 3>> seen;
  if (area)
    for (const auto& p : *area)
      if (seen.insert(p).second && seen.size() >= 64) break;
  return seen.size();
}

bool overlap(const x11_testing::XWindowState& a, int x, int y, int width, int height) {
  return a.x < x + width && x < a.x + a.width && a.y < y + height && y < a.y + a.height;
}

// A costly feed (a rule of two million BY entries, 4.8 MB) and a slow one (a server that does
// not answer) beside a good one: the good feed's meeting is reminded of at once, while the slow
// one is still being read, and the run ends promptly on SIGTERM instead of finishing the feeds.
TEST_F(DesktopNotetaker, ACostlyOrSlowFeedHoldsUpNoOtherFeedsReminderAndSigtermIsHonoured) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  CalendarServer flood(calendar::testing::by_list_flood_feed(1'200'000, 800'000));
  CalendarServer slow("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", /*held=*/true);
  // Five minutes ahead, within the ten minutes' lead: due as soon as it is known.
  CalendarServer good(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:review-3\r\nSUMMARY:Design review\r\n"
      "DTSTART:" +
      ics_time(300) + "\r\nDTEND:" + ics_time(2100) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  testing_support::TempDir root;
  DesktopLaunch run(root.path(), display());
  ASSERT_TRUE(run.store_settings().ok());
  notetaker::NotetakerSettings stored;
  stored.calendar_urls = {flood.url(), slow.url(), good.url()};
  stored.popup_enabled = true;
  stored.popup_lead_seconds = 600;
  stored.auto_start = false;
  stored.consent_acknowledged = true;
  stored.detect_calls = false;
  ASSERT_TRUE(store_notetaker_settings(run, stored).ok());
  ASSERT_TRUE(run.start());
  const pid_t app = run.app_pid(60s);
  ASSERT_GT(app, 0) << run.log();

  const auto popup = shown(display(), "notetaker_popup", 90s);
  EXPECT_TRUE(popup) << "no reminder for the good feed's meeting\n" << run.log();
  EXPECT_GE(flood.hits.load(), 1);
  EXPECT_GE(slow.hits.load(), 1);
  EXPECT_FALSE(slow.answered.load()) << "the slow feed was answered before the reminder";
  if (popup) {
    EXPECT_TRUE(run.logged("window notetaker_popup gets the answer of notetaker_popup_data", 20s)) << run.log();
    // Its page drawn: the title and the buttons, more than the window's own colour.
    EXPECT_TRUE(eventually([&] { return colours_in(display(), *popup) >= 8; }, 30s))
        << "the popup's page was not drawn";
    std::string reason;
    EXPECT_TRUE(
        x11_testing::save_screenshot(display(), DesktopLaunch::artifacts() / "desktop_calendar_reminder.png", &reason))
        << reason;
  }

  // The slow feed is still being read: the stop ends it rather than waiting for its answer.
  ASSERT_EQ(kill(app, SIGTERM), 0);
  const bool quit = eventually([&] { return ended(app); }, 10s);
  EXPECT_TRUE(quit) << "still running 10 s after SIGTERM\n" << run.log();
  EXPECT_FALSE(slow.answered.load());
}

// One event whose 400 kB title every one of its 499 occurrences would carry: the feed costs the
// running app little memory (the title is cut where it is read, and the occurrences share it),
// where it took some 200 MB for each copy of the list the app made.
TEST_F(DesktopNotetaker, AFeedOfLongTextsInHundredsOfOccurrencesCostsLittleMemory) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  std::string rdates;
  for (int i = 1; i <= 498; ++i) rdates += (i > 1 ? "," : "") + ics_time(300 + i * 300);
  CalendarServer feed(calendar::testing::long_texts_feed(100, 400'000, ics_time(300), rdates), /*held=*/true);
  testing_support::TempDir root;
  DesktopLaunch run(root.path(), display());
  ASSERT_TRUE(run.store_settings().ok());
  notetaker::NotetakerSettings stored;
  stored.calendar_urls = {feed.url()};
  stored.popup_enabled = true;
  stored.popup_lead_seconds = 600;
  stored.consent_acknowledged = true;
  stored.detect_calls = false;
  ASSERT_TRUE(store_notetaker_settings(run, stored).ok());
  ASSERT_TRUE(run.start());
  const pid_t app = run.app_pid(60s);
  ASSERT_GT(app, 0) << run.log();
  // The run as it stands before the feed comes: its window up, the feed asked for.
  ASSERT_TRUE(run.logged("window main gets the answer of", 90s)) << run.log();
  ASSERT_TRUE(eventually([&] { return feed.hits.load() >= 1; }, 60s));
  const long before = peak_resident_kb(app);
  ASSERT_GT(before, 0);
  feed.release();
  const auto popup = shown(display(), "notetaker_popup", 60s);
  ASSERT_TRUE(popup) << "no reminder for the feed's first occurrence\n" << run.log();
  ASSERT_TRUE(run.logged("Event notetaker-calendar goes to", 30s)) << run.log();
  EXPECT_TRUE(eventually([&] { return colours_in(display(), *popup) >= 8; }, 30s)) << "the popup's page was not drawn";
  std::string reason;
  EXPECT_TRUE(
      x11_testing::save_screenshot(display(), DesktopLaunch::artifacts() / "desktop_calendar_long_title.png", &reason))
      << reason;
  const long after = peak_resident_kb(app);
  std::fprintf(stderr, "peak resident memory: %ld kB before the feed, %ld kB after it\n", before, after);
  EXPECT_LT(after - before, 64 * 1024) << "the feed took " << (after - before) / 1024 << " MB";
  run.stop();
}

// A meeting an earlier run left "recording" (killed mid-call), in the data folder of a run whose
// speech model is the trained one: its two float tracks at `rate`, `seconds` long, with the
// held-out sentences said at their times, and what `damage` makes of a track's samples (by their
// index) besides. The tracks are sparse: their silence takes no room on the disk, and their
// headers are left as a killed capture leaves them, with no length at all.
struct LeftOverMeeting {
  struct Said {
    double at;
    size_t clip;  // of trained_words::held_out_clips()
  };
  double seconds = 0;
  int rate = 16000;
  std::vector<Said> me, them;
  std::function<void(std::vector<float>& clip, uint64_t at)> damage;
};

struct RecoveredMeeting {
  std::string status;
  std::vector<std::string> me_words, them_words;
  long peak_kb = -1;  // of the application's process, once the meeting was processed
  std::string log;
};

RecoveredMeeting recover_meeting(const std::string& display, const LeftOverMeeting& meeting) {
  RecoveredMeeting out;
  testing_support::TempDir root;
  DesktopLaunch run(root.path(), display);
  EXPECT_TRUE(trained_words::install_model(run.data_dir()));
  EXPECT_TRUE(run.store_settings([](settings::AppSettings& s) { s.selected_model = trained_words::kModelId; }).ok());
  notetaker::NotetakerSettings stored;
  stored.consent_acknowledged = true;
  stored.detect_calls = false;
  EXPECT_TRUE(store_notetaker_settings(run, stored).ok());
  const std::string id = "20260305-140709-0a1b";
  {
    auto store = notes::open_notes_store(notes::notes_db_path(run.data_dir()));
    EXPECT_TRUE(store.ok()) << store.error();
    if (!store.ok()) return out;
    notes::fixture::FixtureNote note;
    note.id = id;
    note.title = "A long call";
    note.started_at = 1772719629000;
    note.status = "recording";
    notes::fixture::add_note(**store, note);
  }
  const fs::path folder = notes::notes_recordings_dir(run.data_dir()) / id;
  fs::create_directories(folder);
  std::map<size_t, std::vector<float>> spoken;
  for (const auto& [name, said] : {std::pair{"me.wav", meeting.me}, {"them.wav", meeting.them}}) {
    const fs::path path = folder / name;
    {
      auto file = audio::WavTrackFile::create(path, static_cast<uint32_t>(meeting.rate));
      EXPECT_TRUE(file.ok()) << file.error();
      if (!file.ok()) return out;
    }
    auto extent = audio::read_wav_data_extent(path);
    EXPECT_TRUE(extent.ok()) << extent.error();
    if (!extent.ok()) return out;
    std::fstream track(path, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto& s : said) {
      if (!spoken.count(s.clip)) {
        const fs::path wav =
            trained_words::speak_held_out(root.path(), "clip-" + std::to_string(s.clip), s.clip, meeting.rate);
        EXPECT_FALSE(wav.empty());
        spoken[s.clip] = platform::audio::testing::read_wav(wav).samples;
      }
      std::vector<float> clip = spoken[s.clip];
      const auto at = static_cast<uint64_t>(s.at * meeting.rate);
      if (meeting.damage) meeting.damage(clip, at);
      track.seekp(static_cast<std::streamoff>(extent->data_offset + 4 * at));
      track.write(reinterpret_cast<const char*>(clip.data()), static_cast<std::streamsize>(clip.size() * sizeof(float)));
    }
    track.close();
    fs::resize_file(path, extent->data_offset + 4 * static_cast<uint64_t>(meeting.seconds * meeting.rate));
  }

  EXPECT_TRUE(run.start());
  const pid_t app = run.app_pid(60s);
  EXPECT_GT(app, 0) << run.log();
  const bool processed = eventually(
      [&] {
        const std::string log = run.log();
        return log.find("Notetaker: " + id + " transcribed") != std::string::npos ||
               log.find("Notetaker: transcription of " + id + " failed") != std::string::npos;
      },
      240s);
  EXPECT_TRUE(processed) << "the meeting was not processed\n" << run.log();
  if (app > 0) out.peak_kb = peak_resident_kb(app);
  run.stop();
  out.log = run.log();
  auto store = notes::open_notes_store(notes::notes_db_path(run.data_dir()));
  EXPECT_TRUE(store.ok()) << store.error();
  if (!store.ok()) return out;
  auto detail = notes::load_meeting_detail(**store, id);
  EXPECT_TRUE(detail.ok() && detail.value());
  if (!detail.ok() || !detail.value()) return out;
  out.status = notes::meeting_status_name(detail.value()->status);
  for (const auto& line : detail.value()->segments)
    for (const auto& w : trained_words::words_of(line.text))
      (line.speaker == "me" ? out.me_words : out.them_words).push_back(w);
  return out;
}

// The words of the held-out clips said, in order.
std::vector<std::string> words_said(const std::vector<LeftOverMeeting::Said>& said) {
  const auto clips = trained_words::held_out_clips();
  std::vector<std::string> out;
  for (const auto& s : said)
    for (const auto& w : trained_words::words_of(clips.at(s.clip).text)) out.push_back(w);
  return out;
}

// Eight hours of a call left over by a crash, its sentences at the start, the middle and the end:
// taken up at the next launch, every sentence is in the note, and the run holds about what it
// holds without a meeting (some 200 MB). Reading each region's samples from the last region on
// held hours of silence, and the run peaked at more than 2 GB.
TEST_F(DesktopNotetaker, AnEightHourMeetingLeftOverIsTranscribedInLittleMemory) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  LeftOverMeeting meeting;
  meeting.seconds = 8 * 3600;
  meeting.me = {{2, 0}, {4 * 3600, 5}, {8 * 3600 - 10, 0}};
  meeting.them = {{3600, 5}, {6 * 3600, 0}};
  const RecoveredMeeting got = recover_meeting(display(), meeting);
  EXPECT_EQ(got.status, "ready") << got.log;
  EXPECT_EQ(got.me_words, words_said(meeting.me));
  EXPECT_EQ(got.them_words, words_said(meeting.them));
  std::fprintf(stderr, "peak resident memory of the run: %ld kB\n", got.peak_kb);
  ASSERT_GT(got.peak_kb, 0);
  EXPECT_LT(got.peak_kb, 600 * 1024) << "the pass held the silence between its regions";
}

// A microphone track of float samples at 48 kHz with 50 ms of NaN, of +infinity and of -infinity
// about its sentences, the way a faulty driver leaves them: the sentences' words are in the note all the
// same, and the log says how many samples were heard as silence. The utterances that held a run
// were missing from a note that was "ready".
TEST_F(DesktopNotetaker, NanAndInfiniteRunsInAMeetingTrackCostNoWordsOfTheNote) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  LeftOverMeeting meeting;
  meeting.seconds = 60;
  meeting.rate = 48000;
  meeting.me = {{2, 0}, {20, 5}, {40, 0}};
  meeting.them = {{30, 5}};
  size_t damaged = 0;
  // Within the 200 ms of margin a speech region takes on either side of a sentence (which has
  // half a second of silence around it), so that the run goes to the model with the sentence:
  // 50 ms of NaN and of +infinity before the words, of -infinity after them.
  meeting.damage = [&](std::vector<float>& clip, uint64_t at) {
    if (at == 30 * 48000) return;  // the other side's track stays whole
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (const auto& [from, value] : {std::pair{size_t{16800}, nan}, {size_t{20160}, inf}, {clip.size() - 21600, -inf}})
      for (size_t i = from; i < from + 2400; ++i, ++damaged) clip[i] = value;
  };
  const RecoveredMeeting got = recover_meeting(display(), meeting);
  EXPECT_EQ(got.status, "ready") << got.log;
  EXPECT_EQ(got.me_words, words_said(meeting.me)) << got.log;
  EXPECT_EQ(got.them_words, words_said(meeting.them));
  EXPECT_NE(got.log.find(fmt::format("holds {} NaN or infinite samples; they are taken as silence", damaged)),
            std::string::npos)
      << got.log;
}

// The live-notes panel of a meeting the calendar starts, under a window manager, beside the
// main window a first start opens (85 % of the screen, at most 1200 by 820, centred): where the
// screen leaves room for it, it stands beside the window; where none is left it stands on the
// screen's right edge. It never covers the window's sidebar, where the pages and the settings
// are.
TEST(DesktopLivePanel, StandsBesideTheMainWindowOrOnTheScreensEdgeAwayFromItsSidebar) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  constexpr int kSidebarWidth = 56;
  struct Case {
    int width, height;
    bool beside;
  } cases[] = {{1920, 1080, true}, {1600, 1000, false}};
  for (const auto& c : cases) {
    const std::string screen = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(screen);
    std::string reason;
    auto server = x11_testing::XvfbSession::start(&reason, screen + "x24");
    if (!server) GTEST_SKIP() << reason;
    const std::string display = server->display();
    testing_support::TempDir root;
    auto wm = x11_testing::start_window_manager(display, root.path() / "wm", &reason);
    if (!wm) GTEST_SKIP() << reason;
    CalendarServer calendar(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:review-2\r\nSUMMARY:Design review\r\n"
        "DTSTART:" +
        ics_time(-60) + "\r\nDTEND:" + ics_time(1800) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    DesktopLaunch run(root.path(), display);
    ASSERT_TRUE(run.store_settings().ok());
    notetaker::NotetakerSettings stored;
    stored.calendar_urls = {calendar.url()};
    stored.auto_start = true;
    stored.consent_acknowledged = true;
    stored.show_live_panel = true;
    stored.detect_calls = false;
    stored.widget_position = notetaker::WidgetPosition::Right;
    ASSERT_TRUE(store_notetaker_settings(run, stored).ok());
    ASSERT_TRUE(run.start());
    const auto main = shown(display, "main", 60s);
    ASSERT_TRUE(main && eventually([&] { return x11_testing::managed_and_shown(display, main->id); }, 30s))
        << run.log();
    auto panel = shown(display, "notetaker_panel", 90s);
    ASSERT_TRUE(panel && eventually([&] { return x11_testing::managed_and_shown(display, panel->id); }, 30s))
        << run.log();
    panel = x11_testing::find_window_by_role(display, "notetaker_panel");
    ASSERT_TRUE(panel);
    EXPECT_FALSE(overlap(*panel, main->x, main->y, kSidebarWidth, main->height))
        << "the panel at " << panel->x << "," << panel->y << " " << panel->width << "x" << panel->height
        << " covers the sidebar of the main window at " << main->x << "," << main->y << " " << main->width << "x"
        << main->height;
    if (c.beside) {
      EXPECT_FALSE(overlap(*panel, main->x, main->y, main->width, main->height))
          << "the panel at " << panel->x << " " << panel->width << " wide is not beside the main window at " << main->x;
    } else {
      EXPECT_GE(panel->x + panel->width, c.width - 42 - 12 - 4) << panel->x << " " << panel->width;
    }
    // Clear of the widget docked on the right edge.
    const auto widget = shown(display, "notetaker_widget", 30s);
    ASSERT_TRUE(widget);
    EXPECT_FALSE(overlap(*panel, widget->x, widget->y, widget->width, widget->height)) << panel->x << " " << widget->x;
    // Both pages drawn, for the picture.
    EXPECT_TRUE(run.logged("window main gets the answer of get_dictation_stats", 60s));
    EXPECT_TRUE(run.logged("window notetaker_panel calls", 60s));
    EXPECT_TRUE(eventually([&] { return colours_in(display, *panel) >= 8 && colours_in(display, *main) >= 8; }, 30s));
    EXPECT_TRUE(x11_testing::save_screenshot(
        display, DesktopLaunch::artifacts() / ("desktop_live_panel_" + screen + ".png"), &reason))
        << reason;
    run.stop();
  }
}

}  // namespace
}  // namespace velto::desktop
