/*
 * Checks the name and title tables directly, and the detector by feeding it scripted microphone
 * users and windows. Time is the rig's wall clock, set by hand before a tick, so minutes of a call
 * pass without waiting. In the fixture, `open` must run first: it creates the notetaker and takes
 * `t0`, from which the tick times are counted. Results are read from the recorded popup events and
 * the detector's flags.
 */
#include "notetaker/core/call_detect.h"

#include <gtest/gtest.h>

#include "notetaker/core/testing/notetaker_fixture.h"
#include "support/log_capture.h"

namespace velto::notetaker {
namespace {

using platform::calls::DesktopWindow;
using platform::calls::MicUser;
using platform::calls::ScriptedCallSignals;
using testing::NotetakerRig;

// A null name means that no row may match. "zoomx" and "zoo" test both sides of the prefix rule:
// an extra character that is no separator, and an id shorter than the row.
TEST(CallDetect, MeetingAppsTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"zoom", "Zoom"},           {"ZOOM", "Zoom"},       {"zoom.real", "Zoom"},       {"zoom_linux", "Zoom"},
      {"zoomx", nullptr},         {"zoo", nullptr},       {"teams-for-linux", "Microsoft Teams"},
      {"Navigator", "Firefox"},   {"chrome", "Chrome"},   {"google-chrome", "Chrome"}, {"parec", nullptr},
      {"", nullptr},
  };
  for (const auto& [id, name] : cases) {
    auto app = find_meeting_app(id);
    // Both sides become optional strings so that text is compared, not the addresses of two C
    // strings, and null stands for no match.
    EXPECT_EQ(app ? std::optional<std::string>(app->name) : std::nullopt,
              name ? std::optional<std::string>(name) : std::nullopt)
        << id;
  }
}

// The three-title case shows that the order of titles beats the order of rules: "Zoom Meeting"
// comes before "Meet - x", so the answer is Zoom although the Meet rule is tried first on a single
// title.
TEST(CallDetect, MeetingTitlesTable) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"Meet - abc-defg-hij"}, "Google Meet"},
      {{"  MEET \u2013 abc-defg-hij"}, "Google Meet"},
      {{"Weekly sync - Google Meet - Chromium"}, "Google Meet"},
      {{"https://meet.google.com/abc-defg-hij"}, "Google Meet"},
      {{"Zoom Meeting"}, "Zoom"},
      {{"Photos zoomed in"}, nullptr},
      {{"app.zoom.us/wc/join"}, "Zoom"},
      {{"Chat | Microsoft Teams"}, "Microsoft Teams"},
      {{"teams.live.com/meet"}, "Microsoft Teams"},
      {{"Whereby - Room"}, "Whereby"},
      {{"  Around  "}, "Around"},
      {{"around | standup"}, "Around"},
      {{"Aroundabout"}, nullptr},
      {{"Cisco Webex Meetings"}, "Webex"},
      {{"Inbox", "Zoom Meeting", "Meet - x"}, "Zoom"},
      {{}, nullptr},
  };
  for (const auto& [titles, name] : cases) {
    auto got = classify_meeting_title(titles);
    EXPECT_EQ(got, name ? std::optional<std::string>(name) : std::nullopt) << (titles.empty() ? "" : titles[0]);
  }
}

class CallDetectRig : public ::testing::Test {
 protected:
  void open(bool auto_start = false) {
    n = rig.open();
    ASSERT_TRUE(n);
    NotetakerSettings s = n->settings();
    s.auto_start = auto_start;
    ASSERT_TRUE(n->save_settings(s).ok());
    // Taken once the settings are saved; the offsets given to tick_at are milliseconds from here.
    t0 = wall_ms(n->wall());
    // Forgets the window calls made so far, because a test compares the complete list of calls.
    rig.windows->clear();
  }
  void tick_at(int64_t ms) {
    // The rig's clock counts nanoseconds, hence the factor of a million.
    rig.wall_ns = (t0 + ms) * 1'000'000;
    detector.tick(*n, &signals);
  }
  std::vector<nlohmann::json> popups() { return rig.events->payloads(kPopupEvent); }
  // Later events overwrite earlier ones, so the last popup remains, or an empty string if there
  // was none. The raw text lets a test check the order of the keys and the nulls.
  std::string last_popup_text() {
    std::string text;
    for (const auto& e : rig.events->events())
      if (e.name == kPopupEvent) text = e.text;
    return text;
  }

  NotetakerRig rig;
  std::shared_ptr<Notetaker> n;
  ScriptedCallSignals signals;
  CallDetector detector;
  int64_t t0 = 0;
};

TEST_F(CallDetectRig, AZoomCallAsksOnceAfterFiveSecondsAndAgainOnlyAfterAQuietMinute) {
  testing_support::LogCapture log;
  open();
  // "arecord" has no row in the table and comes first, so the search must go past it to reach
  // Zoom.
  signals.set_microphone_users(std::vector<MicUser>{{"arecord", "ALSA plug-in", 70}, {"zoom", "ZOOM VoiceEngine", 71}});
  tick_at(0);
  tick_at(3'000);
  EXPECT_TRUE(popups().empty());
  // With a tick at 3,000 still too early, this is the first one at least 5,000 ms after the first
  // sighting. The popup's end is 6,000 + 20,000 = 26,000.
  tick_at(6'000);
  ASSERT_EQ(popups().size(), 1u);
  EXPECT_EQ(last_popup_text(),
            R"({"kind":"detected","event":null,"app":"Zoom","title":null,"dismiss_at_ms":)" + std::to_string(t0 + 26'000) +
                "}");
  EXPECT_TRUE(log.contains("Notetaker: call detected in Zoom"));
  tick_at(9'000);
  EXPECT_EQ(popups().size(), 1u);

  // The popup goes away on its own, whether or not the call goes on.
  tick_at(25'999);
  EXPECT_TRUE(n->popup_data());
  tick_at(26'000);
  EXPECT_FALSE(n->popup_data());
  EXPECT_EQ(rig.windows->calls(), (std::vector<std::string>{"show popup", "hide popup"}));

  // Another recorder keeps the quiet minute from running; silence for a minute forgets the call.
  signals.set_microphone_users(std::vector<MicUser>{{"arecord", "", 70}});
  tick_at(30'000);
  signals.set_microphone_users(std::vector<MicUser>{});
  // The quiet time starts here, not at 30,000, when arecord was still recording. At 159,999 it has
  // lasted 59,999 ms, one short; at 160,000 the call is forgotten.
  tick_at(100'000);
  tick_at(159'999);
  EXPECT_TRUE(detector.handled());
  tick_at(160'000);
  EXPECT_FALSE(detector.handled());
  // The empty executable name matches no row, so the client name has to give the answer.
  signals.set_microphone_users(std::vector<MicUser>{{"", "zoom", 72}});
  tick_at(163'000);
  // Exactly 5,000 ms after the tick at 163,000: the limit itself is enough.
  tick_at(168'000);
  EXPECT_EQ(popups().size(), 2u);
}

TEST_F(CallDetectRig, ABrowserNamesTheServiceFromItsWindowTitles) {
  struct Case {
    const char* name;
    MicUser user;
    std::vector<DesktopWindow> windows;
    std::optional<std::string> app;
  };
  // The xterm window carries a Meet title but belongs to no browser, so its title must not be what
  // names the service.
  const Case cases[] = {
      {"Google Meet in Chrome", {"chrome", "Google Chrome", 80},
       {{"xterm", "XTerm", "Meet - not a browser", 1}, {"google-chrome", "Google-chrome", "Meet - abc-defg-hij", 80}},
       "Google Meet"},
      {"a WebKit process takes the browsers' titles", {"WebKitWebProcess", "", 81},
       {{"Navigator", "firefox", "Zoom Meeting - Mozilla Firefox", 82}}, "Zoom"},
      {"a browser without a meeting", {"firefox", "Firefox", 82}, {{"Navigator", "firefox", "Inbox", 82}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh rig, signals and detector per case, so that no handled call carries over into the
    // next one.
    NotetakerRig r;
    auto nt = r.open();
    ASSERT_TRUE(nt);
    ScriptedCallSignals s;
    s.set_microphone_users(std::vector<MicUser>{c.user});
    s.set_windows(c.windows);
    CallDetector d;
    const int64_t start = wall_ms(nt->wall());
    d.tick(*nt, &s);
    r.wall_ns = (start + 5'000) * 1'000'000;
    d.tick(*nt, &s);
    const auto shown = r.events->payloads(kPopupEvent);
    ASSERT_EQ(shown.size(), c.app ? 1u : 0u) << c.name;
    if (c.app) {
      EXPECT_EQ(shown[0]["app"], *c.app) << c.name;
    }
  }
}

// The popup is of the kind "started", and no "detected" one comes with it, since a successful
// start returns before the offer.
TEST_F(CallDetectRig, AutomaticStartNamedAfterTheCalendarMeetingNow) {
  open(/*auto_start=*/true);
  calendar::CalendarEvent e;
  e.id = "weekly";
  e.title = "Weekly";
  e.start_ms = t0 + 60'000;  // within five minutes: going on for detection
  e.end_ms = t0 + 3'600'000;
  n->set_calendar_events({e}, std::nullopt);
  signals.set_microphone_users(std::vector<MicUser>{{"zoom", "", 71}});
  tick_at(0);
  tick_at(5'000);
  ASSERT_TRUE(n->recording());
  EXPECT_EQ(n->recording()->title, "Weekly");
  EXPECT_TRUE(n->was_reminded("weekly"));
  EXPECT_TRUE(n->was_auto_started("weekly"));
  ASSERT_EQ(popups().size(), 1u);
  EXPECT_EQ(popups()[0]["kind"], "started");
  // This tick sees a running recording, which keeps the call handled and drops the pending state.
  tick_at(8'000);
  EXPECT_TRUE(detector.handled());
  EXPECT_FALSE(detector.pending());
  ASSERT_TRUE(n->stop_recording().ok());
}

TEST_F(CallDetectRig, DictationSoundServerAndSwitchOffHoldTheState) {
  open();
  signals.set_microphone_users(std::vector<MicUser>{{"zoom", "", 71}});
  tick_at(0);
  // A dictation starts before the call is acted on: nothing fires until it ends.
  rig.dictating = true;
  tick_at(6'000);
  EXPECT_TRUE(popups().empty());
  EXPECT_TRUE(detector.pending());
  rig.dictating = false;
  // The sound server cannot be asked: no change either.
  signals.set_microphone_users(std::nullopt);
  tick_at(9'000);
  EXPECT_TRUE(popups().empty());
  EXPECT_TRUE(detector.pending());
  signals.set_microphone_users(std::vector<MicUser>{{"zoom", "", 71}});
  // The wait was not restarted by the two held ticks: 12,000 ms have passed since the first
  // sighting, so the popup comes at once, with its end at 32,000.
  tick_at(12'000);
  ASSERT_EQ(popups().size(), 1u);

  // Switched off: the state clears, but the popup still goes on time.
  NotetakerSettings s = n->settings();
  s.detect_calls = false;
  ASSERT_TRUE(n->save_settings(s).ok());
  // The popup has 17 s left here, so switching detection off must clear the flags without taking
  // it down.
  tick_at(15'000);
  EXPECT_FALSE(detector.handled());
  EXPECT_FALSE(detector.pending());
  tick_at(32'000);
  EXPECT_FALSE(n->popup_data());
}

TEST_F(CallDetectRig, TheLoopSleepsFirstAndEndsOnAStopRequest) {
  open();
  signals.set_microphone_users(std::vector<MicUser>{{"zoom", "", 71}});
  std::jthread loop([&](std::stop_token stop) { run_call_detection(*n, &signals, stop); });
  // Waits up to about five seconds of real time for the loop to be asleep on the rig's clock, so
  // that the stop request has a sleep to interrupt.
  for (int i = 0; i < 5000 && rig.clock->sleepers() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(detector.pending());
  loop.request_stop();
  loop.join();
  // The rig's time was not moved on, so the loop ended without acting on the zoom user.
  EXPECT_TRUE(popups().empty());
}

}  // namespace
}  // namespace velto::notetaker
