/*
 * Runs the meeting operations against a scripted clock, CPU counter and memory value, so no test
 * sleeps or depends on the machine. Each test owns its tracker, feeds it through begin, sample,
 * chunk, finish and complete, and then takes the tracker's lock to look at the stored figures. The
 * operations lock the tracker themselves, so a test must have released the lock before it calls
 * the next one.
 */
#include "perf/meeting_perf.h"

#include <gtest/gtest.h>

namespace velto::perf {
namespace {

using namespace std::chrono_literals;

// The lambdas capture `this`, so changing a field changes what sources handed out earlier return,
// and the object must outlive them and stay in place. The peak memory, cores and battery functions
// stay empty; calling one would throw `std::bad_function_call`, but the operations tested here use
// only the three set below.
struct Scripted {
  PerfClock::time_point now{};
  std::optional<double> cpu = 0.0;
  std::optional<float> memory;

  PerfSources sources() {
    PerfSources s;
    s.now = [this] { return now; };
    s.cpu_seconds = [this] { return cpu; };
    s.memory_mb = [this] { return memory; };
    return s;
  }
};

TEST(MeetingPerf, SamplesAverageCpuAndKeepThePeakMemory) {
  struct Step {
    const char* what;
    std::chrono::milliseconds advance;
    std::optional<double> cpu;
    std::optional<float> memory;
  } steps[] = {
      {"a second at one full core", 1000ms, 1.0, 300.0f},
      {"0.1 s later: no percentage, but the new baseline", 100ms, 1.05, 310.0f},
      {"0.15 s after that: still too short", 150ms, 1.1, std::nullopt},
      {"0.2 s: half a core", 200ms, 1.2, 200.0f},
      {"unreadable counter adds nothing", 1000ms, std::nullopt, 100.0f},
      {"the counter going back counts as 0 %", 1000ms, 0.5, std::nullopt},
  };
  PerfTracker tracker;
  Scripted s;
  s.cpu = 0.0;
  const PerfSources sources = s.sources();
  perf_begin_meeting(tracker, sources, "m1", "Standup");
  for (const auto& step : steps) {
    // The clock moves before the sample, so `advance` is the time since the previous step, not an
    // instant.
    s.now += step.advance;
    s.cpu = step.cpu;
    s.memory = step.memory;
    perf_sample(tracker, sources);
  }
  std::lock_guard lock(tracker.mu);
  ASSERT_TRUE(tracker.current);
  // 100 % after the first second; 50 % over the 0.2 s step measured from the 1.1 reading (the
  // two short steps only moved the baseline); 0 % for the counter going back, measured over 2 s
  // from the 1.2 reading that the unreadable one left in place.
  EXPECT_EQ(tracker.current->cpu_samples, 3u);
  EXPECT_FLOAT_EQ(static_cast<float>(tracker.current->cpu_percent_sum), 100.0f + 50.0f + 0.0f);
  // The peak comes from the second step, which gave no percentage: memory is recorded
  // independently of the CPU reading.
  EXPECT_EQ(tracker.current->peak_memory_mb, 310.0f);
  LiveStats live = live_stats(*tracker.current, s.now);
  EXPECT_EQ(live.avg_cpu_percent, 50.0f);
  // The sum of all the advances: 1000 + 100 + 150 + 200 + 1000 + 1000.
  EXPECT_EQ(live.elapsed_ms, 3450u);
  EXPECT_FALSE(live.realtime_factor) << "no live chunk yet";
}

TEST(MeetingPerf, WithoutSamplesOrMemoryTheViewsLeaveThemOut) {
  PerfTracker tracker;
  Scripted s;
  // An empty counter value stands for a failed reading from the start of the meeting.
  s.cpu.reset();
  perf_begin_meeting(tracker, s.sources(), "m1", "Quiet");
  {
    std::lock_guard lock(tracker.mu);
    LiveStats live = live_stats(*tracker.current, s.now);
    EXPECT_FALSE(live.avg_cpu_percent);
    EXPECT_FALSE(live.peak_memory_mb);
    EXPECT_FALSE(tracker.meeting_reading) << "an unreadable counter leaves no reference";
  }
  perf_finish_meeting(tracker, "m1", 1000);
  perf_complete_recording(tracker, "m1", 2.5, 1'700'000'000'000);
  std::lock_guard lock(tracker.mu);
  ASSERT_EQ(tracker.recent.size(), 1u);
  // Without live chunks the total compute time equals the 2.5 s spent after the stop. The three
  // empty values are the realtime factor, the average CPU and the peak memory.
  EXPECT_EQ(tracker.recent.back(), (RecordingStats{"Quiet", 1'700'000'000'000, 1000, 2.5, 2.5, {}, {}, {}}));
}

TEST(MeetingPerf, LiveFiguresFlowIntoTheFinishedRecording) {
  PerfTracker tracker;
  Scripted s;
  const PerfSources sources = s.sources();
  perf_live_chunk(tracker, 16000, 1.0);  // nothing in progress: ignored
  perf_begin_meeting(tracker, sources, "m1", "Review");
  perf_live_model_loaded(tracker, "parakeet-tdt-0.6b-v3", 850);
  perf_live_chunk(tracker, 480000, 1.2494);  // 30 s of speech
  perf_live_chunk(tracker, 240000, 0.0005);  // 15 s; 0.5 ms rounds away from zero
  s.now += 1s;
  // The counter started at 0, so 0.25 CPU seconds over the 1 s advance is the 25 % expected at the
  // end.
  s.cpu = 0.25;
  s.memory = 512.0f;
  perf_sample(tracker, sources);
  {
    std::lock_guard lock(tracker.mu);
    LiveStats live = live_stats(*tracker.current, s.now);
    EXPECT_EQ(live.call_model, "parakeet-tdt-0.6b-v3");
    EXPECT_EQ(live.model_load_ms, 850u);
    EXPECT_DOUBLE_EQ(live.audio_seconds, 45.0);
    EXPECT_DOUBLE_EQ(live.compute_seconds, 1.2499);
    // Only the latest chunk counts here: the first one had set 1249, the second replaced it with
    // 1.
    EXPECT_EQ(live.last_chunk_ms, 1u);
  }
  perf_finish_meeting(tracker, "m1", 45'000);
  {
    std::lock_guard lock(tracker.mu);
    EXPECT_FALSE(tracker.current);
    EXPECT_EQ(tracker.finished.count("m1"), 1u);
  }
  perf_complete_recording(tracker, "m1", 3.75, 42);
  std::lock_guard lock(tracker.mu);
  EXPECT_TRUE(tracker.finished.empty());
  ASSERT_EQ(tracker.recent.size(), 1u);
  const RecordingStats& r = tracker.recent.back();
  EXPECT_EQ(r.title, "Review");
  EXPECT_EQ(r.finished_at_ms, 42u);
  EXPECT_EQ(r.duration_ms, 45'000u);
  EXPECT_DOUBLE_EQ(r.compute_seconds, 1.2499 + 3.75);
  EXPECT_DOUBLE_EQ(r.after_stop_seconds, 3.75);
  // The 3.75 s after the stop are part of `compute_seconds` but not of this divisor.
  EXPECT_DOUBLE_EQ(*r.realtime_factor, 45.0 / 1.2499);
  EXPECT_EQ(r.avg_cpu_percent, 25.0f);
  EXPECT_EQ(r.peak_memory_mb, 512.0f);
}

TEST(MeetingPerf, FinishingAnotherMeetingDiscardsTheCurrentOne) {
  PerfTracker tracker;
  Scripted s;
  perf_begin_meeting(tracker, s.sources(), "m1", "One");
  // The id differs, so "One" is dropped and never reaches `finished`; completing "m1" then finds
  // nothing to add.
  perf_finish_meeting(tracker, "m2", 10);
  perf_complete_recording(tracker, "m1", 1.0, 1);  // a meeting taken up after a crash: no record
  std::lock_guard lock(tracker.mu);
  EXPECT_FALSE(tracker.current);
  EXPECT_TRUE(tracker.finished.empty());
  EXPECT_TRUE(tracker.recent.empty());
}

TEST(MeetingPerf, TheSixthFinishedRecordingPushesTheOldestOut) {
  PerfTracker tracker;
  Scripted s;
  for (int i = 1; i <= 6; ++i) {
    const std::string id = "m" + std::to_string(i);
    perf_begin_meeting(tracker, s.sources(), id, "Meeting " + std::to_string(i));
    perf_finish_meeting(tracker, id, 1000);
    perf_complete_recording(tracker, id, 1.0, i);
  }
  std::lock_guard lock(tracker.mu);
  // Six completions leave "Meeting 2" to "Meeting 6", which pins the limit at five with the oldest
  // at the front.
  ASSERT_EQ(tracker.recent.size(), kRecentRecordings);
  EXPECT_EQ(tracker.recent.front().title, "Meeting 2");
  EXPECT_EQ(tracker.recent.back().title, "Meeting 6");
}

}  // namespace
}  // namespace velto::perf
