/*
 * Builds a snapshot from the sources, the tracker and the caller's model description, and works
 * out CPU shares from pairs of readings. The snapshot's reference reading is separate from the
 * meeting's, so polling does not shorten the intervals of the meeting's samples.
 */
#include "perf/perf_snapshot.h"

#include <algorithm>

#include "managers/transcription/transcription_manager.h"
#include "perf/system_readers.h"
#include "settings/app_settings.h"

namespace velto::perf {

PerfSources system_perf_sources() {
  PerfSources s;
  s.now = [] { return PerfClock::now(); };
  s.cpu_seconds = [] { return process_cpu_seconds(); };
  s.memory_mb = [] { return resident_memory_mb(); };
  s.peak_memory_mb = [] { return peak_resident_mb(); };
  s.cores = [] { return online_cores(); };
  s.battery = [] { return read_battery(); };
  return s;
}

std::optional<float> cpu_percent_between(const CpuReading& earlier, const CpuReading& later) {
  // Callers read the clock before they take the lock, so two threads can store readings out of
  // order; a negative span becomes zero and gives no percentage.
  const auto elapsed = std::max(later.at - earlier.at, PerfClock::duration::zero());
  if (elapsed < kMinCpuInterval) return std::nullopt;
  const double wall = std::chrono::duration<double>(elapsed).count();
  // 0.1 CPU seconds over 0.2 s gives 50, and 2.0 over 1 s gives 200.
  return static_cast<float>(std::max((later.cpu_seconds - earlier.cpu_seconds) / wall * 100.0, 0.0));
}

PerfSnapshot take_perf_snapshot(PerfTracker& tracker, const PerfSources& sources, const DictationModel& model,
                                std::string version) {
  PerfSnapshot snap;
  std::optional<CpuReading> reading;
  if (auto cpu = sources.cpu_seconds()) reading = CpuReading{sources.now(), *cpu};
  snap.memory_mb = sources.memory_mb();
  snap.dictation_model = model.id;
  snap.dictation_model_loaded = model.loaded;
  {
    std::lock_guard lock(tracker.mu);
    if (reading) {
      if (const auto& previous = tracker.snapshot_reading) snap.cpu_percent = cpu_percent_between(*previous, *reading);
      // Replaced even when the interval was too short; a failed reading leaves the old reference,
      // so the next percentage covers the longer span.
      tracker.snapshot_reading = reading;
    }
    if (tracker.current) snap.recording = live_stats(*tracker.current, sources.now());
    snap.peak_memory_mb = sources.peak_memory_mb();
    snap.cores = std::max<uint32_t>(sources.cores(), 1);
    snap.battery = sources.battery();
    // Copied under the lock, so the snapshot stays valid while the tracker changes.
    snap.recent.assign(tracker.recent.begin(), tracker.recent.end());
    snap.version = std::move(version);
  }
  snap.os = os_text();
  return snap;
}

PerfSnapshot perf_snapshot(const transcription::TranscriptionManager* manager) {
  static const PerfSources sources = system_perf_sources();
  DictationModel model;
  // A null manager leaves the id absent and `loaded` false.
  if (manager != nullptr) {
    model.id = manager->current_model_id();
    model.loaded = manager->model_loaded();
  }
  return take_perf_snapshot(perf_tracker(), sources, model, settings::kAppVersion);
}

}  // namespace velto::perf
