#pragma once
// The process-wide performance tracker: the meeting recorder writes the figures of the meeting
// it records and of the recordings it finished, and the performance snapshot reads them and
// keeps its previous CPU reading here. Nothing of it is stored; it starts empty at each launch.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "perf/perf_records.h"

namespace velto::perf {

using PerfClock = std::chrono::steady_clock;

// Process CPU seconds (user plus system) at a monotonic instant.
struct CpuReading {
  PerfClock::time_point at;
  double cpu_seconds = 0;
};

// The meeting being recorded, as the recorder keeps it up to date.
struct MeetingPerf {
  std::string title;
  std::optional<PerfClock::time_point> started;
  std::optional<std::string> call_model;
  std::optional<uint64_t> model_load_ms;
  double audio_seconds = 0;
  double compute_seconds = 0;
  std::optional<uint64_t> last_chunk_ms;
  double cpu_percent_sum = 0;
  uint32_t cpu_samples = 0;
  float peak_memory_mb = 0;  // 0: none seen yet
  std::string meeting_id;
  uint64_t duration_ms = 0;  // the recording's length, set when it stops
};

// How many finished recordings the tracker keeps.
inline constexpr size_t kRecentRecordings = 5;

struct PerfTracker {
  std::mutex mu;
  std::optional<CpuReading> snapshot_reading;  // guarded by mu; the performance snapshot's previous reading
  std::optional<MeetingPerf> current;          // guarded by mu; present only while a meeting is recorded
  std::deque<RecordingStats> recent;           // guarded by mu; oldest first, at most kRecentRecordings
  // Stopped meetings whose processing has not ended, by meeting id.
  std::map<std::string, MeetingPerf> finished;  // guarded by mu
  std::optional<CpuReading> meeting_reading;    // guarded by mu; the meeting sampler's previous reading

  // Appends a finished recording, dropping the oldest beyond kRecentRecordings. Caller holds mu.
  void add_recent(RecordingStats stats);
};

// The one tracker of the process, created on first use.
PerfTracker& perf_tracker();

// The front end's view of a meeting in progress at `now`: elapsed time (0 without a start or
// when the clock went back), the real-time factor when both seconds are above 0, the average
// CPU percentage when there are samples, the peak memory when one was seen.
LiveStats live_stats(const MeetingPerf& meeting, PerfClock::time_point now);

}  // namespace velto::perf
