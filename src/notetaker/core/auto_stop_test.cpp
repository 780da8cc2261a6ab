/*
 * Tests the auto-stop rules in two layers. A table calls decide_auto_stop with hand-made
 * recordings, and the AutoStopRig tests run a real Notetaker on the rig's clock, audio host,
 * windows and events. Time in those tests moves when at() sets the wall clock, after which the
 * test calls the check or tick itself, so each limit can be met to the millisecond. Just the last
 * test starts the loops on threads.
 */
#include "notetaker/core/auto_stop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "perf/perf_snapshot.h"
#include "support/temp_dir.h"

#include "notetaker/core/testing/notetaker_fixture.h"
#include "support/log_capture.h"

namespace velto::notetaker {
namespace {

using namespace std::chrono_literals;
using testing::NotetakerRig;

constexpr int64_t S = 1'772'719'629'000;  // the recording's start
constexpr int64_t E = S + 3'600'000;      // the calendar meeting's end

// A sound or keep time of 0 stands for "not yet", as it loses against the start S in every
// maximum. Passing an event end is what links the recording to a calendar meeting.
Notetaker::RecordingView view(int64_t mic, int64_t system, int64_t kept = 0, std::optional<int64_t> event_end = {}) {
  Notetaker::RecordingView v;
  v.started_at = S;
  v.last_mic_sound_ms = mic;
  v.last_system_sound_ms = system;
  v.kept_at_ms = kept;
  v.calendar_linked = event_end.has_value();
  v.event_end_ms = event_end.value_or(0);
  return v;
}

// Pairs of rows sit on either side of a limit: 180,000 ms of silence less the 15,000 ms countdown
// puts the change at S+165,000, with S+164,999 still Running. After a meeting the same sum is
// 60,000 - 15,000, hence E+44,999 and E+45,000. Where the other side talks until E+120,000, the
// minute counts from there and ends at E+180,000.
TEST(AutoStop, DecisionTable) {
  struct Case {
    const char* name;
    Notetaker::RecordingView recording;
    bool auto_stop;
    int64_t now;
    AutoStopPhase phase;
    int64_t deadline;
  };
  const Case cases[] = {
      {"silent since the start, just before the countdown", view(0, 0), true, S + 164'999, AutoStopPhase::Running,
       S + 180'000},
      {"silent since the start, countdown", view(0, 0), true, S + 165'000, AutoStopPhase::Countdown, S + 180'000},
      {"silent since the start, stop", view(0, 0), true, S + 180'000, AutoStopPhase::Stop, S + 180'000},
      {"the microphone heard late", view(S + 100'000, 0), true, S + 180'000, AutoStopPhase::Running, S + 280'000},
      {"the other side heard late", view(0, S + 100'000), true, S + 265'000, AutoStopPhase::Countdown, S + 280'000},
      {"a keep restarts the limit", view(S + 10'000, 0, S + 50'000), true, S + 200'000, AutoStopPhase::Running,
       S + 230'000},
      {"auto-stop off", view(0, 0), false, S + 999'000, AutoStopPhase::Running, 0},
      // The user talks on to an empty room after the meeting's end: 60 s after the end.
      {"meeting over, only the user talks", view(E + 30'000, E - 300'000, 0, E), true, E + 44'999,
       AutoStopPhase::Running, E + 60'000},
      {"meeting over, countdown", view(E + 30'000, E - 300'000, 0, E), true, E + 45'000, AutoStopPhase::Countdown,
       E + 60'000},
      {"the other side talks past the end", view(E + 120'000, E + 120'000, 0, E), true, E + 170'000,
       AutoStopPhase::Countdown, E + 180'000},
      {"before the meeting's end only silence counts", view(E - 10'000, E - 10'000, 0, E), true, E - 1'000,
       AutoStopPhase::Running, E + 170'000},
      // Silence ends the call before a meeting end that lies later than the silence limit.
      {"silence before a late end", view(0, 0, 0, S + 170'000), true, S + 180'000, AutoStopPhase::Stop, S + 180'000},
      {"a keep after the meeting's end", view(0, E - 10'000, E + 50'000, E), true, E + 95'000,
       AutoStopPhase::Countdown, E + 110'000},
  };
  for (const Case& c : cases) {
    const AutoStopDecision d = decide_auto_stop(c.recording, c.auto_stop, c.now);
    EXPECT_EQ(d.phase, c.phase) << c.name;
    EXPECT_EQ(d.deadline_ms, c.deadline) << c.name;
  }
}

// Starts each test with a recording already running and its start time in `started`, so the tests
// can speak in milliseconds after the start.
class AutoStopRig : public ::testing::Test {
 protected:
  void SetUp() override {
    NotetakerSettings consent;
    consent.consent_acknowledged = true;
    // Written before create so that the notetaker starts with consent already given.
    testing_support::write_file(rig.dir.path() / "notetaker" / "settings.json", write_notetaker_settings_text(consent));
    NotetakerDeps deps = rig.deps();
    deps.perf_sources = perf::system_perf_sources();
    // Replaces the real memory reading with a number the test can change, which makes the moment
    // of a performance sample visible.
    deps.perf_sources.memory_mb = [this] { return std::optional<float>(memory_mb.load()); };
    auto created = Notetaker::create(std::move(deps));
    ASSERT_TRUE(created.ok()) << created.error();
    n = created.value();
    rig.service = std::make_unique<NotetakerService>(n);
    ASSERT_TRUE(n->start_recording("Weekly", std::nullopt).ok());
    started = n->recording()->started_at;
    // Drops what starting the recording produced, so the tests count just their own events and
    // window calls.
    rig.events->clear();
    rig.windows->clear();
  }
  // The rig's wall clock counts nanoseconds, hence the factor of 1,000,000.
  void at(int64_t ms_after_start) { rig.wall_ns = (started + ms_after_start) * 1'000'000; }
  // The loud microphone audio the capture takes as speech, heard at `ms_after_start`.
  void speak(int64_t ms_after_start) {
    // The clock is set before the audio is queued, because the sound is stamped with the wall time
    // at which the capture handles it.
    at(ms_after_start);
    std::vector<float> loud(4800);
    for (size_t i = 0; i < loud.size(); ++i) loud[i] = i % 2 ? 0.5f : -0.5f;
    rig.host->queue_input(rig.mic, loud);
    ASSERT_TRUE(rig.host->wait_drained(rig.mic));
    // A drained device does not mean the capture has processed the samples, so this polls for up
    // to about two seconds until the sound time shows up.
    for (int i = 0; i < 2000 && n->recording()->last_mic_sound_ms != started + ms_after_start; ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(n->recording()->last_mic_sound_ms, started + ms_after_start);
  }
  // The deadline carried by each status event, in order, with JSON null read as no countdown.
  std::vector<std::optional<int64_t>> status_deadlines() {
    std::vector<std::optional<int64_t>> out;
    for (const auto& p : rig.events->payloads(kStatusEvent))
      out.push_back(p["auto_stop_at_ms"].is_null() ? std::nullopt : std::optional<int64_t>(p["auto_stop_at_ms"]));
    return out;
  }

  NotetakerRig rig;
  std::atomic<float> memory_mb{100};
  std::shared_ptr<Notetaker> n;
  int64_t started = 0;
};

// Follows one recording through a countdown, a keep and the final stop. The window calls and
// status events are compared as whole lists, so a second expansion or an extra event would fail
// the test.
TEST_F(AutoStopRig, CountdownKeepAndStop) {
  testing_support::LogCapture log;
  at(164'000);
  auto_stop_check(*n);
  EXPECT_FALSE(n->auto_stop_at_ms());
  EXPECT_TRUE(rig.windows->calls().empty());

  // The countdown: the deadline is published and the widget grows, once.
  at(165'000);
  auto_stop_check(*n);
  EXPECT_EQ(n->auto_stop_at_ms(), started + 180'000);
  // Still inside the same countdown: this check must add neither a window call nor a status event.
  at(170'000);
  auto_stop_check(*n);
  EXPECT_EQ(rig.windows->calls(), std::vector<std::string>{"place widget right 0.5 26x140"});
  EXPECT_EQ(status_deadlines(), std::vector<std::optional<int64_t>>{started + 180'000});
  EXPECT_TRUE(n->widget_expanded.load());
  EXPECT_TRUE(log.contains("Notetaker: call looks over, stopping in 15 s unless kept"));

  // Keep: the countdown ends, the widget shrinks, and the limits start again from now.
  n->keep_recording();
  EXPECT_FALSE(n->auto_stop_at_ms());
  EXPECT_FALSE(n->widget_expanded.load());
  EXPECT_EQ(n->recording()->kept_at_ms, started + 170'000);
  EXPECT_EQ(rig.windows->calls(),
            (std::vector<std::string>{"place widget right 0.5 26x140", "place widget right 0.5 26x76"}));
  // The keep at 170,000 moves the deadline to 350,000 and the countdown's start to 335,000, so
  // this is the last quiet millisecond.
  at(334'999);
  auto_stop_check(*n);
  EXPECT_FALSE(n->auto_stop_at_ms());

  // Jumps from Running straight to the deadline; a stop does not need a countdown to have been
  // seen first.
  at(350'000);
  auto_stop_check(*n);
  EXPECT_TRUE(log.contains("Notetaker: stopping on its own, the call is over"));
  EXPECT_FALSE(n->recording());
  EXPECT_FALSE(n->auto_stop_at_ms());
  ASSERT_TRUE(rig.work->wait_processed(1));
  const auto calls = rig.windows->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "hide widget"), calls.end());
}

TEST_F(AutoStopRig, SoundOrTurningAutoStopOffEndsTheCountdown) {
  at(166'000);
  auto_stop_check(*n);
  ASSERT_EQ(n->auto_stop_at_ms(), started + 180'000);
  // Sound at 167,000 moves the deadline to 347,000, so the check at the same moment is back in
  // Running and clears the countdown.
  speak(167'000);
  auto_stop_check(*n);
  EXPECT_FALSE(n->auto_stop_at_ms());
  EXPECT_FALSE(n->widget_expanded.load());
  EXPECT_EQ(status_deadlines(), (std::vector<std::optional<int64_t>>{started + 180'000, std::nullopt}));

  // The next countdown follows the last sound; auto-stop turned off ends it.
  at(167'000 + 166'000);
  auto_stop_check(*n);
  ASSERT_EQ(n->auto_stop_at_ms(), started + 167'000 + 180'000);
  NotetakerSettings off = n->settings();
  off.auto_stop = false;
  ASSERT_TRUE(n->save_settings(off).ok());
  auto_stop_check(*n);
  EXPECT_FALSE(n->auto_stop_at_ms());
  // Far beyond the silence limit, to show that no deadline applies with auto-stop off.
  at(999'000);
  auto_stop_check(*n);
  EXPECT_TRUE(n->recording());
}

// Pausing clears the running countdown at once, and checks during the pause return before deciding
// anything.
TEST_F(AutoStopRig, APausedRecordingIsNeverStoppedAndAResumeRestartsTheLimit) {
  at(170'000);
  auto_stop_check(*n);
  ASSERT_TRUE(n->auto_stop_at_ms());
  ASSERT_TRUE(n->pause());
  EXPECT_FALSE(n->auto_stop_at_ms());
  // Well past the old deadline of 180,000, which would stop the recording if the pause did not
  // hold the check back.
  at(900'000);
  auto_stop_check(*n);
  EXPECT_TRUE(n->recording());
  EXPECT_FALSE(n->auto_stop_at_ms());

  // The clock still stands at 900,000, so silence counts from there: the countdown begins at
  // 1,065,000 and the deadline is 1,080,000.
  ASSERT_TRUE(n->resume());
  at(900'000 + 164'000);
  auto_stop_check(*n);
  EXPECT_FALSE(n->auto_stop_at_ms());
  at(900'000 + 165'000);
  auto_stop_check(*n);
  EXPECT_EQ(n->auto_stop_at_ms(), started + 900'000 + 180'000);
}

TEST_F(AutoStopRig, TheMeterSendsTheFirstLevelThenOnlyChangesToTheWidget) {
  LevelMeter meter;
  auto levels = [&] {
    std::vector<std::string> out;
    for (const auto& e : rig.events->events())
      if (e.name == kMicLevelEvent) out.push_back(e.target + " " + e.text);
    return out;
  };
  EXPECT_EQ(meter.tick(*n), kMeterPeriod);
  // The level is still 0.0, so this tick sends nothing and the list below has one entry.
  EXPECT_EQ(meter.tick(*n), kMeterPeriod);
  ASSERT_EQ(levels(), std::vector<std::string>{"notetaker_widget 0.0"});

  speak(1'000);
  // The capture thread meters the spoken chunks one block at a time after the device has handed
  // them over: tick once the level has stopped moving.
  for (int i = 0; i < 200; ++i) {
    const auto before = n->widget_mic_level();
    // Two equal readings 20 ms apart count as settled. Without the wait, the level could still
    // move between the next two ticks and the second would send again.
    std::this_thread::sleep_for(20ms);
    if (n->widget_mic_level() == before) break;
  }
  meter.tick(*n);
  ASSERT_EQ(levels().size(), 2u);
  EXPECT_GT(std::stod(levels()[1].substr(levels()[1].find(' ') + 1)), 0.5);
  meter.tick(*n);
  EXPECT_EQ(levels().size(), 2u);

  // Paused: 0, however loud the last chunk was.
  ASSERT_TRUE(n->pause());
  // The drop from the spoken level to 0 is larger than kMeterChange, so it goes out like any other
  // change.
  meter.tick(*n);
  EXPECT_EQ(levels().back(), "notetaker_widget 0.0");

  // Idle, then a new recording: its first level goes out again.
  ASSERT_TRUE(n->stop_recording().ok());
  // This idle tick matters: it clears the meter's memory. The last level sent was 0.0, and without
  // the reset a new recording that also begins at 0.0 would send nothing.
  EXPECT_EQ(meter.tick(*n), kMeterIdlePeriod);
  const size_t before = levels().size();
  ASSERT_TRUE(n->start_recording("Next", std::nullopt).ok());
  meter.tick(*n);
  EXPECT_EQ(levels().size(), before + 1);
}

// The wall clock stays at 170,000 throughout, so the checks on ticks 4, 8, 12, 16 and 20 all land
// in the countdown and the recording is not stopped midway.
TEST_F(AutoStopRig, StatusTicksCheckEveryFourthAndSampleEveryTwentieth) {
  StatusTicker ticker;
  at(170'000);  // inside the countdown: the first check sets the deadline
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(ticker.tick(*n), kStatusPeriod);
  EXPECT_FALSE(n->auto_stop_at_ms());
  EXPECT_EQ(rig.events->payloads(kStatusEvent).size(), 3u);
  ticker.tick(*n);
  EXPECT_EQ(n->auto_stop_at_ms(), started + 180'000);
  // The peak memory moves only when a sample is taken.
  auto peak = [&] {
    std::lock_guard lock(rig.perf.mu);
    return rig.perf.current ? rig.perf.current->peak_memory_mb : -1.0f;
  };
  // Raised after tick 4 and before tick 20. Ticks 5 to 19 must leave the peak below 500, and the
  // sample on tick 20 must pick it up.
  memory_mb = 500;
  for (int i = 5; i <= 19; ++i) ticker.tick(*n);
  EXPECT_LT(peak(), 500.0f);
  ticker.tick(*n);
  EXPECT_EQ(peak(), 500.0f);

  ASSERT_TRUE(n->stop_recording().ok());
  EXPECT_EQ(ticker.tick(*n), kStatusIdlePeriod);
}

TEST_F(AutoStopRig, TheLoopsEndOnAStopRequest) {
  std::jthread meter([&](std::stop_token stop) { run_level_meter(*n, stop); });
  std::jthread status([&](std::stop_token stop) { run_status_loop(*n, stop); });
  // A loop sleeps just after its first tick, so two sleepers mean that both have ticked and that
  // the stop requests below reach them while asleep.
  for (int i = 0; i < 5000 && rig.clock->sleepers() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rig.clock->sleepers(), 2);
  meter.request_stop();
  status.request_stop();
  meter.join();
  status.join();
  // SetUp emptied the event list, so these events come from the first tick of each loop.
  EXPECT_FALSE(rig.events->payloads(kMicLevelEvent).empty());
  EXPECT_FALSE(rig.events->payloads(kStatusEvent).empty());
}

}  // namespace
}  // namespace velto::notetaker
