/*
 * Converts the snapshot and its nested records to ordered JSON and then to compact text.
 * `ordered_json` keeps insertion order, so the order of the assignments is the order of the keys
 * in the output, and moving one changes the text. Optional values go through `nullable`, which in
 * turn sends floats through `f32`.
 */
#include "perf/perf_records.h"

#include <charconv>

namespace velto::perf {
namespace {

using ojson = nlohmann::ordered_json;

// A 32-bit value as the shortest decimal that reads back to it (12.3, not 12.300000190734863).
ojson f32(float f) {
  char buf[32];
  // Without a format argument `to_chars` writes the shortest text that restores the float; parsing
  // it as a double gives the value the JSON writer prints just as briefly.
  auto written = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, written.ptr, d);
  return d;  // not finite: written as null
}

// Keeps an absent value as an explicit null, so its key does not vanish. Only `float` needs the
// detour; other types convert directly, and a `uint8_t` becomes a number, not a character.
template <class T>
ojson nullable(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_same_v<T, float>) {
    return f32(*v);
  } else {
    return *v;
  }
}

}  // namespace

ojson to_json(const BatteryState& b) {
  ojson j;
  j["percent"] = nullable(b.percent);
  j["charging"] = b.charging;
  j["on_battery"] = b.on_battery;
  return j;
}

ojson to_json(const LiveStats& s) {
  ojson j;
  j["title"] = s.title;
  j["elapsed_ms"] = s.elapsed_ms;
  j["call_model"] = nullable(s.call_model);
  j["model_load_ms"] = nullable(s.model_load_ms);
  j["audio_seconds"] = s.audio_seconds;
  j["compute_seconds"] = s.compute_seconds;
  j["realtime_factor"] = nullable(s.realtime_factor);
  j["last_chunk_ms"] = nullable(s.last_chunk_ms);
  j["avg_cpu_percent"] = nullable(s.avg_cpu_percent);
  j["peak_memory_mb"] = nullable(s.peak_memory_mb);
  return j;
}

ojson to_json(const RecordingStats& s) {
  ojson j;
  j["title"] = s.title;
  j["finished_at_ms"] = s.finished_at_ms;
  j["duration_ms"] = s.duration_ms;
  j["compute_seconds"] = s.compute_seconds;
  j["after_stop_seconds"] = s.after_stop_seconds;
  j["realtime_factor"] = nullable(s.realtime_factor);
  j["avg_cpu_percent"] = nullable(s.avg_cpu_percent);
  j["peak_memory_mb"] = nullable(s.peak_memory_mb);
  return j;
}

ojson to_json(const PerfSnapshot& s) {
  ojson j;
  j["cpu_percent"] = nullable(s.cpu_percent);
  j["memory_mb"] = nullable(s.memory_mb);
  j["peak_memory_mb"] = nullable(s.peak_memory_mb);
  j["cores"] = s.cores;
  j["dictation_model"] = nullable(s.dictation_model);
  j["dictation_model_loaded"] = s.dictation_model_loaded;
  j["battery"] = s.battery ? to_json(*s.battery) : ojson(nullptr);
  j["recording"] = s.recording ? to_json(*s.recording) : ojson(nullptr);
  // Set before the loop so that an empty list is written as `[]`.
  j["recent"] = ojson::array();
  for (const auto& r : s.recent) j["recent"].push_back(to_json(r));
  j["os"] = s.os;
  j["version"] = s.version;
  return j;
}

std::string encode_perf_snapshot(const PerfSnapshot& s) {
  // With the `replace` handler, invalid UTF-8 in a title becomes the replacement character; the
  // default handler would throw.
  return to_json(s).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace velto::perf
