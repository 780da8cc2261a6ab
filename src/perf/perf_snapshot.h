#pragma once
// The performance snapshot: CPU and memory use of the process, the machine's cores and battery,
// the dictation model, the meeting recording in progress and the recent ones, computed afresh
// on every call. The only state kept between calls is the previous CPU reading, in the tracker.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "perf/perf_records.h"
#include "perf/perf_tracker.h"

namespace velto::transcription {
class TranscriptionManager;
}

namespace velto::perf {

// Where a snapshot's figures come from; tests replace any of them.
struct PerfSources {
  std::function<PerfClock::time_point()> now;          // the monotonic clock
  std::function<std::optional<double>()> cpu_seconds;  // process CPU seconds
  std::function<std::optional<float>()> memory_mb;     // resident memory now
  std::function<std::optional<float>()> peak_memory_mb;
  std::function<uint32_t()> cores;
  std::function<std::optional<BatteryState>()> battery;
};

// The process's and the machine's own: resource usage, /proc/self/status, sysfs, steady_clock.
PerfSources system_perf_sources();

// The dictation model as the transcription manager reports it.
struct DictationModel {
  std::optional<std::string> id;
  bool loaded = false;
};

// Intervals shorter than this carry no CPU percentage.
inline constexpr std::chrono::milliseconds kMinCpuInterval{200};

// Percent of one core used between two readings: none when less than kMinCpuInterval lies
// between them (or the clock went back), 0 when the counter went back.
std::optional<float> cpu_percent_between(const CpuReading& earlier, const CpuReading& later);

// One snapshot. The CPU percentage is the process CPU time since the tracker's previous reading
// over the wall time between them (at least kMinCpuInterval, else none), in percent of one core;
// every successful reading becomes the next reference. Holds the tracker's lock while it reads
// the battery and the recording figures. Any thread.
PerfSnapshot take_perf_snapshot(PerfTracker& tracker, const PerfSources& sources, const DictationModel& model,
                                std::string version);

// The `perf_snapshot` command's body: the process-wide tracker, the system's sources and the
// application's version; `manager` is the registered transcription manager, or null when there
// is none. Never fails.
PerfSnapshot perf_snapshot(const transcription::TranscriptionManager* manager);

}  // namespace velto::perf
