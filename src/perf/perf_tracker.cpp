/*
 * Keeps a bounded list of finished recordings, hands out the process's single tracker, and turns a
 * meeting's running sums into the ratios and averages the front end shows.
 */
#include "perf/perf_tracker.h"

namespace velto::perf {

void PerfTracker::add_recent(RecordingStats stats) {
  recent.push_back(std::move(stats));
  while (recent.size() > kRecentRecordings) recent.pop_front();
}

PerfTracker& perf_tracker() {
  static PerfTracker tracker;
  return tracker;
}

LiveStats live_stats(const MeetingPerf& meeting, PerfClock::time_point now) {
  LiveStats s;
  s.title = meeting.title;
  // A start later than now would give a negative difference, which the cast to unsigned would turn
  // into a huge number.
  if (meeting.started && now > *meeting.started) {
    s.elapsed_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *meeting.started).count());
  }
  s.call_model = meeting.call_model;
  s.model_load_ms = meeting.model_load_ms;
  s.audio_seconds = meeting.audio_seconds;
  s.compute_seconds = meeting.compute_seconds;
  // For example, 60 seconds of audio computed in 15 give 4.0; a zero on either side leaves the
  // factor unset.
  if (meeting.audio_seconds > 0 && meeting.compute_seconds > 0)
    s.realtime_factor = meeting.audio_seconds / meeting.compute_seconds;
  s.last_chunk_ms = meeting.last_chunk_ms;
  if (meeting.cpu_samples > 0)
    s.avg_cpu_percent = static_cast<float>(meeting.cpu_percent_sum / static_cast<double>(meeting.cpu_samples));
  if (meeting.peak_memory_mb > 0) s.peak_memory_mb = meeting.peak_memory_mb;
  return s;
}

}  // namespace velto::perf
