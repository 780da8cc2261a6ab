#pragma once
// The performance snapshot the front end's performance view polls, and the records inside it.
// Encoded as JSON objects whose keys follow the declaration order below; an absent optional
// is null and a number that is not finite is null.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velto::perf {

struct BatteryState {
  std::optional<uint8_t> percent;
  bool charging = false;    // charging, or full while on external power
  bool on_battery = false;  // the machine draws from its battery
  bool operator==(const BatteryState&) const = default;
};

// The meeting recording in progress.
struct LiveStats {
  std::string title;
  uint64_t elapsed_ms = 0;
  std::optional<std::string> call_model;  // speech model the live transcript loaded for this call
  std::optional<uint64_t> model_load_ms;
  double audio_seconds = 0;    // speech seconds sent to the model so far
  double compute_seconds = 0;  // time the model spent on them
  std::optional<double> realtime_factor;  // audio seconds per compute second
  std::optional<uint64_t> last_chunk_ms;
  std::optional<float> avg_cpu_percent;
  std::optional<float> peak_memory_mb;
  bool operator==(const LiveStats&) const = default;
};

// A finished meeting recording.
struct RecordingStats {
  std::string title;
  uint64_t finished_at_ms = 0;  // wall-clock ms when its processing ended
  uint64_t duration_ms = 0;
  double compute_seconds = 0;     // live chunks plus the work left after Stop
  double after_stop_seconds = 0;  // of which after Stop (what the user waits for)
  std::optional<double> realtime_factor;
  std::optional<float> avg_cpu_percent;
  std::optional<float> peak_memory_mb;
  bool operator==(const RecordingStats&) const = default;
};

struct PerfSnapshot {
  std::optional<float> cpu_percent;  // percent of one core since the previous snapshot; can exceed 100
  std::optional<float> memory_mb;    // resident memory now, MiB
  std::optional<float> peak_memory_mb;
  uint32_t cores = 1;  // logical processors online
  std::optional<std::string> dictation_model;
  bool dictation_model_loaded = false;
  std::optional<BatteryState> battery;  // none without an internal battery
  std::optional<LiveStats> recording;
  std::vector<RecordingStats> recent;  // oldest first
  std::string os;                      // "linux x86_64"
  std::string version;
  bool operator==(const PerfSnapshot&) const = default;
};

nlohmann::ordered_json to_json(const BatteryState& b);
nlohmann::ordered_json to_json(const LiveStats& s);
nlohmann::ordered_json to_json(const RecordingStats& s);
nlohmann::ordered_json to_json(const PerfSnapshot& s);

// The compact JSON text of a snapshot.
std::string encode_perf_snapshot(const PerfSnapshot& s);

}  // namespace velto::perf
