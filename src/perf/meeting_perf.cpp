/*
 * Collects the figures of one meeting at a time and turns them into a finished recording. Begin
 * fills `tracker.current`; samples, the model load and live chunks add to it; finish moves it into
 * `tracker.finished` under its id, where it waits until completion converts it and passes it to
 * `add_recent`. The order matters: live figures that arrive with no current meeting are dropped,
 * and completing an id that was not finished does nothing. The overloads at the end forward to the
 * process-wide tracker.
 */
#include "perf/meeting_perf.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "perf/system_readers.h"

namespace velto::perf {
namespace {

std::optional<CpuReading> read_cpu(const PerfSources& sources) {
  auto cpu = sources.cpu_seconds();
  if (!cpu) return std::nullopt;
  return CpuReading{sources.now(), *cpu};
}

// Built once, on the first call; initialisation of a local static is thread-safe, so callers on
// different threads share one set of sources.
const PerfSources& system_sources() {
  static const PerfSources sources = system_perf_sources();
  return sources;
}

int64_t wall_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

RecordingStats finished_stats(const MeetingPerf& m, double processing_seconds, int64_t now_ms) {
  RecordingStats s;
  s.title = m.title;
  // Clamped before the cast, since a negative time would wrap to a huge unsigned value.
  s.finished_at_ms = static_cast<uint64_t>(std::max<int64_t>(now_ms, 0));
  s.duration_ms = m.duration_ms;
  s.compute_seconds = m.compute_seconds + processing_seconds;
  s.after_stop_seconds = processing_seconds;
  // Uses the live compute time only, so work after the stop does not lower the factor: 45 s of
  // audio over 1.2499 s gives about 36. The checks also keep zero out of the divisor.
  if (m.audio_seconds > 0 && m.compute_seconds > 0) s.realtime_factor = m.audio_seconds / m.compute_seconds;
  // Each sample weighs the same however long its interval was: 100, 50 and 0 average to 50.
  if (m.cpu_samples > 0) s.avg_cpu_percent = static_cast<float>(m.cpu_percent_sum / static_cast<double>(m.cpu_samples));
  if (m.peak_memory_mb > 0) s.peak_memory_mb = m.peak_memory_mb;
  return s;
}

}  // namespace

void perf_begin_meeting(PerfTracker& tracker, const PerfSources& sources, const std::string& meeting_id,
                        const std::string& title) {
  std::lock_guard lock(tracker.mu);
  MeetingPerf m;
  m.meeting_id = meeting_id;
  m.title = title;
  m.started = sources.now();
  tracker.current = std::move(m);
  // A failed reading clears the old reference, so no percentage can span two meetings.
  tracker.meeting_reading = read_cpu(sources);
}

void perf_sample(PerfTracker& tracker, const PerfSources& sources) {
  const std::optional<CpuReading> reading = read_cpu(sources);
  const std::optional<float> memory = sources.memory_mb();
  std::lock_guard lock(tracker.mu);
  if (reading) {
    std::optional<float> percent;
    if (tracker.meeting_reading) percent = cpu_percent_between(*tracker.meeting_reading, *reading);
    // The reference moves even when the interval was too short for a percentage, so sampling
    // steadily faster than `kMinCpuInterval` never yields one.
    tracker.meeting_reading = reading;
    if (percent && tracker.current) {
      tracker.current->cpu_percent_sum += *percent;
      tracker.current->cpu_samples += 1;
    }
  }
  if (memory && tracker.current) tracker.current->peak_memory_mb = std::max(tracker.current->peak_memory_mb, *memory);
}

void perf_finish_meeting(PerfTracker& tracker, const std::string& meeting_id, uint64_t duration_ms) {
  std::lock_guard lock(tracker.mu);
  // Emptied before the id is compared, which is why a mismatch also ends the current meeting.
  std::optional<MeetingPerf> current = std::exchange(tracker.current, std::nullopt);
  if (!current || current->meeting_id != meeting_id) return;
  current->duration_ms = duration_ms;
  tracker.finished.insert_or_assign(meeting_id, std::move(*current));
}

void perf_live_model_loaded(PerfTracker& tracker, const std::string& model, uint64_t load_ms) {
  std::lock_guard lock(tracker.mu);
  if (!tracker.current) return;
  tracker.current->call_model = model;
  tracker.current->model_load_ms = load_ms;
}

void perf_live_chunk(PerfTracker& tracker, uint64_t samples_16k, double compute_seconds) {
  std::lock_guard lock(tracker.mu);
  if (!tracker.current) return;
  tracker.current->audio_seconds += static_cast<double>(samples_16k) / 16000.0;
  tracker.current->compute_seconds += compute_seconds;
  // Halves round away from zero, so 0.0005 s becomes 1 ms.
  tracker.current->last_chunk_ms = static_cast<uint64_t>(std::max<long long>(std::llround(compute_seconds * 1000.0), 0));
}

void perf_complete_recording(PerfTracker& tracker, const std::string& meeting_id, double processing_seconds,
                             int64_t now_ms) {
  std::lock_guard lock(tracker.mu);
  auto it = tracker.finished.find(meeting_id);
  if (it == tracker.finished.end()) return;
  // `it->second` must be read before the erase below; the erase makes a second completion of the
  // same id a no-op.
  tracker.add_recent(finished_stats(it->second, processing_seconds, now_ms));
  tracker.finished.erase(it);
}

void perf_begin_meeting(const std::string& meeting_id, const std::string& title) {
  perf_begin_meeting(perf_tracker(), system_sources(), meeting_id, title);
}
void perf_sample() { perf_sample(perf_tracker(), system_sources()); }
void perf_finish_meeting(const std::string& meeting_id, uint64_t duration_ms) {
  perf_finish_meeting(perf_tracker(), meeting_id, duration_ms);
}
void perf_live_model_loaded(const std::string& model, uint64_t load_ms) {
  perf_live_model_loaded(perf_tracker(), model, load_ms);
}
void perf_live_chunk(uint64_t samples_16k, double compute_seconds) {
  perf_live_chunk(perf_tracker(), samples_16k, compute_seconds);
}
void perf_complete_recording(const std::string& meeting_id, double processing_seconds) {
  perf_complete_recording(perf_tracker(), meeting_id, processing_seconds, wall_ms_now());
}

}  // namespace velto::perf
