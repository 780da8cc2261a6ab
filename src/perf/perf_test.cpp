/*
 * Checks the snapshot from three sides: the figures it computes, the JSON text it encodes to, and
 * the readers that supply it. The computed figures come from a scripted clock and counter, and the
 * memory and battery parsing from files written to temporary folders. One last test uses the real
 * process and compares only what holds on any Linux machine.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cmath>

#include "perf/perf_snapshot.h"
#include "perf/system_readers.h"
#include "settings/app_settings.h"
#include "support/temp_dir.h"

namespace velto::perf {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::write_file;

// Sources whose clock and CPU counter the test sets before each snapshot.
struct ScriptedSources {
  PerfClock::time_point now{};
  std::optional<double> cpu = 0.0;

  PerfSources sources() {
    PerfSources s;
    // Reads the field at call time through `this`, so the test can move the clock after handing
    // out the sources; the object must outlive them.
    s.now = [this] { return now; };
    s.cpu_seconds = [this] { return cpu; };
    s.memory_mb = [] { return std::optional<float>(100.5f); };
    s.peak_memory_mb = [] { return std::optional<float>(250.0f); };
    s.cores = [] { return 8u; };
    // No battery, as on a desktop machine.
    s.battery = [] { return std::optional<BatteryState>(); };
    return s;
  }
};

TEST(PerfSnapshot, CpuPercentOverTheIntervalSinceThePreviousReading) {
  struct Step {
    const char* what;
    std::chrono::milliseconds advance;
    std::optional<double> cpu;  // counter at this snapshot; none: unreadable
    std::optional<float> percent;
  } steps[] = {
      {"first snapshot has no reference", 0ms, 10.0, std::nullopt},
      {"half a core for a second", 1000ms, 10.5, 50.0f},
      {"two cores fully", 1000ms, 12.5, 200.0f},
      {"0.1 s later: not measured", 100ms, 12.6, std::nullopt},
      {"0.15 s after that: the short one became the reference", 150ms, 12.7, std::nullopt},
      {"0.2 s exactly is measured", 200ms, 12.8, 50.0f},
      {"unreadable counter: no value", 1000ms, std::nullopt, std::nullopt},
      {"the reference survived the unreadable reading", 1000ms, 13.8, 50.0f},
      {"a counter that went back gives 0, not a negative share", 500ms, 13.0, 0.0f},
      {"a clock that went back measures nothing", -300ms, 14.0, std::nullopt},
      {"and became the reference", 250ms, 14.25, 100.0f},
  };
  // One tracker serves all the steps, because each row depends on the reference the rows before it
  // left. The row with 13.8, for example, is measured over 2 s from the 12.8 reading: 1.0 / 2.0
  // gives 50. Inserting or reordering rows changes the expected values after them.
  PerfTracker tracker;
  ScriptedSources scripted;
  const PerfSources sources = scripted.sources();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    scripted.now += step.advance;
    scripted.cpu = step.cpu;
    auto snap = take_perf_snapshot(tracker, sources, {}, "1.0.0");
    // An assertion rather than an expectation, because the value is dereferenced below; -1 in the
    // message stands for an absent percentage.
    ASSERT_EQ(snap.cpu_percent.has_value(), step.percent.has_value()) << snap.cpu_percent.value_or(-1);
    if (step.percent) {
      // Differences such as 12.8 - 12.7 are not exact in binary, hence the tolerance.
      EXPECT_NEAR(*snap.cpu_percent, *step.percent, 1e-3);
    }
  }
}

TEST(PerfSnapshot, EncodesEveryKeyInOrderWithNullsForAbsentValues) {
  // A default snapshot shows what absence looks like: nulls for the optionals, an empty array for
  // `recent`, and one core.
  PerfSnapshot empty;
  empty.os = "linux x86_64";
  empty.version = "0.1.6";
  EXPECT_EQ(encode_perf_snapshot(empty),
            "{\"cpu_percent\":null,\"memory_mb\":null,\"peak_memory_mb\":null,\"cores\":1,\"dictation_model\":null,"
            "\"dictation_model_loaded\":false,\"battery\":null,\"recording\":null,\"recent\":[],\"os\":\"linux x86_64\","
            "\"version\":\"0.1.6\"}");

  PerfSnapshot full = empty;
  // 12.3 has no exact float form; widened directly to double it would print as 12.300000190734863.
  full.cpu_percent = 12.3f;
  full.memory_mb = 100.0f;
  full.peak_memory_mb = 250.75f;
  full.cores = 8;
  full.dictation_model = "tiny";
  full.dictation_model_loaded = true;
  // These records are filled by position, so reordering the fields of a struct would change what
  // the values mean here.
  full.battery = BatteryState{85, false, true};
  full.recording = LiveStats{"Standup", 61000, "call-model", 420, 30.5, 2.0, 15.25, 35, 40.5f, 512.0f};
  // The factor is present but not a number, while the average next to it is absent; both must come
  // out as null.
  full.recent = {RecordingStats{"Retro", 1700000000000, 3600000, 90.0, 12.5, NAN, std::nullopt, 300.0f}};
  EXPECT_EQ(encode_perf_snapshot(full),
            "{\"cpu_percent\":12.3,\"memory_mb\":100.0,\"peak_memory_mb\":250.75,\"cores\":8,\"dictation_model\":\"tiny\","
            "\"dictation_model_loaded\":true,\"battery\":{\"percent\":85,\"charging\":false,\"on_battery\":true},"
            "\"recording\":{\"title\":\"Standup\",\"elapsed_ms\":61000,\"call_model\":\"call-model\",\"model_load_ms\":420,"
            "\"audio_seconds\":30.5,\"compute_seconds\":2.0,\"realtime_factor\":15.25,\"last_chunk_ms\":35,"
            "\"avg_cpu_percent\":40.5,\"peak_memory_mb\":512.0},"
            "\"recent\":[{\"title\":\"Retro\",\"finished_at_ms\":1700000000000,\"duration_ms\":3600000,"
            "\"compute_seconds\":90.0,\"after_stop_seconds\":12.5,\"realtime_factor\":null,\"avg_cpu_percent\":null,"
            "\"peak_memory_mb\":300.0}],\"os\":\"linux x86_64\",\"version\":\"0.1.6\"}");
}

TEST(PerfSnapshot, RecordingFiguresFromTheTracker) {
  const PerfClock::time_point t0{};
  // In the first row 60 s of audio over 4 s of compute give a factor of 15, and a CPU sum of 150
  // over 3 samples gives 50 %. The other rows cover zero divisors, a missing start and a clock
  // behind the start; the last two must give 0 elapsed ms, not a wrapped unsigned number.
  struct Case {
    const char* what;
    MeetingPerf meeting;
    PerfClock::time_point now;
    LiveStats expected;
  } cases[] = {
      {"everything known", {"Call", t0, "m", 900, 60.0, 4.0, 120, 150.0, 3, 700.0f}, t0 + 90500ms,
       {"Call", 90500, "m", 900, 60.0, 4.0, 15.0, 120, 50.0f, 700.0f}},
      {"nothing measured yet", {"Call", t0, {}, {}, 0.0, 0.0, {}, 0.0, 0, 0.0f}, t0 + 10ms,
       {"Call", 10, {}, {}, 0.0, 0.0, {}, {}, {}, {}}},
      {"audio without compute time", {"Call", t0, {}, {}, 5.0, 0.0, {}, 0.0, 0, 0.0f}, t0 + 10ms,
       {"Call", 10, {}, {}, 5.0, 0.0, {}, {}, {}, {}}},
      {"no start instant", {"Call", std::nullopt, {}, {}, 0.0, 0.0, {}, 0.0, 0, 0.0f}, t0 + 10ms,
       {"Call", 0, {}, {}, 0.0, 0.0, {}, {}, {}, {}}},
      {"clock went back", {"Call", t0 + 5s, {}, {}, 0.0, 0.0, {}, 0.0, 0, 0.0f}, t0 + 1s,
       {"Call", 0, {}, {}, 0.0, 0.0, {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The JSON text is added so that a failure shows the fields by name.
    EXPECT_EQ(live_stats(c.meeting, c.now), c.expected) << to_json(live_stats(c.meeting, c.now)).dump();
  }

  // First a tracker with nothing in it: no recording and no recent entries, while the model and
  // source figures still come through.
  PerfTracker tracker;
  ScriptedSources scripted;
  scripted.now = t0 + 2s;
  auto snap = take_perf_snapshot(tracker, scripted.sources(), {"tiny", true}, "0.1.6");
  EXPECT_FALSE(snap.recording.has_value());
  EXPECT_TRUE(snap.recent.empty());
  EXPECT_EQ(snap.dictation_model, "tiny");
  EXPECT_TRUE(snap.dictation_model_loaded);
  EXPECT_EQ(snap.memory_mb, 100.5f);
  EXPECT_EQ(snap.peak_memory_mb, 250.0f);
  EXPECT_EQ(snap.cores, 8u);

  // Seven entries against a limit of five, so the first two must drop out.
  for (int i = 1; i <= 7; ++i) {
    RecordingStats finished;
    finished.title = "meeting " + std::to_string(i);
    tracker.add_recent(finished);
  }
  // Filled by hand instead of through `perf_begin_meeting`, which would take the start from the
  // scripted clock; with the start at `t0` and the clock at 2 s, 2000 ms have elapsed.
  tracker.current.emplace();
  tracker.current->title = "Live";
  tracker.current->started = t0;
  snap = take_perf_snapshot(tracker, scripted.sources(), {}, "0.1.6");
  ASSERT_TRUE(snap.recording.has_value());
  EXPECT_EQ(snap.recording->elapsed_ms, 2000u);
  ASSERT_EQ(snap.recent.size(), kRecentRecordings);
  EXPECT_EQ(snap.recent.front().title, "meeting 3") << "oldest kept first";
  EXPECT_EQ(snap.recent.back().title, "meeting 7");
}

TEST(PerfReaders, ResidentMemoryFromTheStatusText) {
  // A value counts only as digits followed by the `kB` unit. Zero is a valid result, distinct from
  // none, which stands for a missing line, stray letters, no unit, no digits, or a number too
  // large for 64 bits.
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {"Name:\tvelto\nVmPeak:\t  900000 kB\nVmRSS:\t  123456 kB\nRssAnon:\t 1 kB\n", 123456},
      {"VmRSS:\t0 kB", 0},
      {"Name:\tvelto\nVmHWM:\t 5 kB\n", std::nullopt},
      {"VmRSS:\t  12x kB\n", std::nullopt},
      {"VmRSS:\t  1234\n", std::nullopt},
      {"VmRSS:\t   kB\n", std::nullopt},
      {"VmRSS:\t99999999999999999999 kB\n", std::nullopt},
  };
  for (const auto& [text, kib] : cases) EXPECT_EQ(parse_vm_rss_kib(text), kib) << text;

  TempDir dir;
  write_file(dir.path() / "status", "Name:\tvelto\nVmRSS:\t  2048 kB\n");
  // 2048 KiB divided by 1024 is 2 MiB.
  EXPECT_EQ(resident_memory_mb(dir.path() / "status"), 2.0f);
  EXPECT_FALSE(resident_memory_mb(dir.path() / "missing").has_value());
}

// A power-supply class folder with the given supplies and their attributes.
void write_supplies(const std::filesystem::path& dir,
                    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>& supplies) {
  // Created even without supplies, so that the empty case tests an empty folder; a missing folder
  // is checked separately.
  std::filesystem::create_directories(dir);
  // The added newline imitates sysfs, where attribute text ends with one, so the reader has to
  // cope with it.
  for (const auto& [name, attributes] : supplies)
    for (const auto& [key, value] : attributes) write_file(dir / name / key, value + "\n");
}

TEST(PerfReaders, BatteryFromThePowerSupplyFolder) {
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  const Attrs ac_off{{"type", "Mains"}, {"online", "0"}};
  const Attrs ac_on{{"type", "Mains"}, {"online", "1"}};
  // The `Device` scope marks the battery of a peripheral; the reader must pass over it even though
  // its type is `Battery`.
  const Attrs mouse{{"type", "Battery"}, {"scope", "Device"}, {"capacity", "40"}, {"status", "Discharging"}};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Attrs>> supplies;
    // The values are percent, charging and on battery. The last two are not opposites: a battery
    // held at its limit on mains has both false. An unusable capacity, such as 256 or "x85",
    // empties only the percentage and keeps the other two, while "+42" reads as 42.
    std::optional<BatteryState> expected;
  } cases[] = {
      {"discharging on battery power",
       {{"AC", ac_off}, {"BAT0", {{"type", "Battery"}, {"capacity", "85"}, {"status", "Discharging"}}}},
       BatteryState{85, false, true}},
      {"full on mains counts as charging",
       {{"ACAD", ac_on}, {"BAT1", {{"type", "Battery"}, {"capacity", "100"}, {"status", "Full"}}}},
       BatteryState{100, true, false}},
      {"charging over USB-C",
       {{"BAT0", {{"type", "Battery"}, {"capacity", "+42"}, {"status", "Charging"}}},
        {"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}}}},
       BatteryState{42, true, false}},
      {"held at a charge limit on mains",
       {{"AC", ac_on}, {"BAT0", {{"type", "Battery"}, {"capacity", "80"}, {"status", "Not charging"}}}},
       BatteryState{80, false, false}},
      {"capacity above 255", {{"AC", ac_off}, {"BAT0", {{"type", "Battery"}, {"capacity", "256"}, {"status", "Discharging"}}}},
       BatteryState{std::nullopt, false, true}},
      {"capacity with letters", {{"AC", ac_on}, {"BAT0", {{"type", "Battery"}, {"capacity", "x85"}, {"status", "Charging"}}}},
       BatteryState{std::nullopt, true, false}},
      {"no mains supply reported: the status decides",
       {{"BAT0", {{"type", "Battery"}, {"capacity", "55"}, {"status", "Discharging"}}}}, BatteryState{55, false, true}},
      {"a peripheral's battery is not the machine's", {{"AC", ac_on}, {"hidpp_battery_0", mouse}}, std::nullopt},
      {"a desktop without a battery", {{"AC", ac_on}}, std::nullopt},
      {"no power supplies at all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so supplies from one row cannot show up in the next.
    TempDir dir;
    write_supplies(dir.path() / "power_supply", c.supplies);
    EXPECT_EQ(read_battery(dir.path() / "power_supply"), c.expected);
  }
  EXPECT_FALSE(read_battery("/nonexistent/power_supply").has_value());
}

// The real sources of this process; values depend on the machine, so only their sense is checked.
TEST(PerfReaders, TheProcessReadsItsOwnFigures) {
  auto rss = resident_memory_mb();
  ASSERT_TRUE(rss.has_value());
  EXPECT_GT(*rss, 0.0f);
  auto peak = peak_resident_mb();
  ASSERT_TRUE(peak.has_value());
  // The two figures come from separate calls at different moments, so 1 MiB of slack is allowed
  // before the peak may be called smaller than the current size.
  EXPECT_GE(*peak + 1.0f, *rss);
  EXPECT_TRUE(process_cpu_seconds().has_value());
  EXPECT_GE(online_cores(), 1u);

  // Goes through the process-wide tracker and the real sources. The CPU percentage is not checked,
  // because it depends on whether an earlier snapshot left a reference.
  auto snap = perf_snapshot(nullptr);
  EXPECT_FALSE(snap.dictation_model.has_value());
  EXPECT_FALSE(snap.dictation_model_loaded);
  utsname machine{};
  ASSERT_EQ(uname(&machine), 0);
  // The expected text takes the architecture from `uname`, so the test is not tied to one
  // processor type.
  EXPECT_EQ(snap.os, std::string("linux ") + machine.machine);
  EXPECT_EQ(snap.version, settings::kAppVersion);
  EXPECT_EQ(snap.cores, online_cores());
}

}  // namespace
}  // namespace velto::perf
