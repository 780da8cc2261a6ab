/*
 * Describes the performance snapshot and its three nested records for the bindings. The JSON comes
 * from perf::to_json, so names, order and nullability here have to follow that function by hand.
 * The snapshot describes battery, live call and finished recordings through the registry it is
 * given, so those types are registered before the snapshot is complete.
 */
#include "commands/bindings/perf_types.h"

#include "commands/bindings/type_shorthand.h"

namespace velto::commands {
namespace {

using K = TypeExpr::Kind;
// Takes a bare kind; nullable records and lists go through TypeExpr::nullable directly.
TypeExpr nullable(K k) { return TypeExpr::nullable(t(k)); }
SourceLocation perf_module(uint32_t line, uint32_t column) { return {"src/perf", line, column}; }

TypeExpr describe_battery(TypeRegistry& reg) {
  return reg.ensure("BatteryState", [](TypeRegistry&) {
    return record_type("BatteryState", perf_module(20, 48), "",
                       {field("percent", nullable(K::U8)), field("charging", t(K::Bool)),
                        field("on_battery", t(K::Bool))});
  });
}

// Measurements that may not exist yet are nullable, while running totals are plain numbers. With
// 30 audio seconds done in 10 compute seconds the realtime factor is 3, so the model keeps up.
TypeExpr describe_live_stats(TypeRegistry& reg) {
  return reg.ensure("LiveStats", [](TypeRegistry&) {
    return record_type(
        "LiveStats", perf_module(28, 48), doc_text({"The call being recorded right now."}),
        {field("title", t(K::String)), field("elapsed_ms", t(K::I64)),
         field("call_model", nullable(K::String), doc_text({"Speech model the live transcript loaded for this call."})),
         field("model_load_ms", nullable(K::I64)),
         field("audio_seconds", t(K::F64), doc_text({"Speech seconds sent to the model so far."})),
         field("compute_seconds", t(K::F64), doc_text({"Time the model spent on them."})),
         field("realtime_factor", nullable(K::F64),
               doc_text({"Audio seconds per compute second (higher is better; above 1 keeps up)."})),
         field("last_chunk_ms", nullable(K::I64)), field("avg_cpu_percent", nullable(K::F32)),
         field("peak_memory_mb", nullable(K::F32))});
  });
}

// The after-stop time is part of compute_seconds, not an addition to it: 12 compute seconds with 2
// after Stop leave 10 for the live chunks.
TypeExpr describe_recording_stats(TypeRegistry& reg) {
  return reg.ensure("RecordingStats", [](TypeRegistry&) {
    return record_type(
        "RecordingStats", perf_module(46, 48), "",
        {field("title", t(K::String)), field("finished_at_ms", t(K::I64)), field("duration_ms", t(K::I64)),
         field("compute_seconds", t(K::F64), doc_text({"Live chunks plus the work left after Stop."})),
         field("after_stop_seconds", t(K::F64), doc_text({"Of which after Stop (what you wait for)."})),
         field("realtime_factor", nullable(K::F64)), field("avg_cpu_percent", nullable(K::F32)),
         field("peak_memory_mb", nullable(K::F32))});
  });
}

}  // namespace

// Null works at two levels for the battery: the whole record may be null, or the record may be
// present with a null percent.
TypeExpr Wire<perf::PerfSnapshot>::describe(TypeRegistry& reg) {
  return reg.ensure("PerfSnapshot", [](TypeRegistry& r) {
    return record_type(
        "PerfSnapshot", perf_module(60, 48), "",
        {field("cpu_percent", nullable(K::F32),
               doc_text({"Percent of one core, like Activity Monitor (can exceed 100)."})),
         field("memory_mb", nullable(K::F32)), field("peak_memory_mb", nullable(K::F32)), field("cores", t(K::U32)),
         field("dictation_model", nullable(K::String)), field("dictation_model_loaded", t(K::Bool)),
         field("battery", TypeExpr::nullable(describe_battery(r))),
         field("recording", TypeExpr::nullable(describe_live_stats(r))),
         field("recent", TypeExpr::list(describe_recording_stats(r))), field("os", t(K::String)),
         field("version", t(K::String))});
  });
}

}  // namespace velto::commands
