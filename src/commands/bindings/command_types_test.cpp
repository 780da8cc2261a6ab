// The records of the shortcut, model, audio and performance commands: their descriptions as the
// contract states them, and encoders that write exactly the described keys in order.
#include <gtest/gtest.h>

#include "commands/bindings/audio_types.h"
#include "commands/bindings/description.h"
#include "commands/bindings/model_types.h"
#include "commands/bindings/perf_types.h"
#include "commands/bindings/shortcut_types.h"
#include "commands/table/command_table.h"

namespace velto::commands {
namespace {

// "name: type, ..." of a record's fields.
std::string field_list(const TypeDefinition& def) {
  std::string out;
  // The separator goes before every field but the first, so CustomSounds becomes "start: bool,
  // stop: bool". Order matters in the comparison, and a field added, dropped or moved changes the
  // text.
  for (const auto& f : def.fields) out += (out.empty() ? "" : ", ") + f.name + ": " + f.type.notation();
  return out;
}

// Walks the object in its stored order. This is of use because ojson keeps keys as they were
// inserted; a JSON object that sorts its keys would hide a wrong order.
std::vector<std::string> keys(const ojson& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}
std::vector<std::string> described_keys(const TypeDefinition& def) {
  std::vector<std::string> out;
  for (const auto& f : def.fields) out.push_back(f.name);
  return out;
}

TEST(CommandTypes, RecordsAsTheContractDescribesThem) {
  struct Case {
    std::string name, location, fields;
  };
  // A location is the source path and its two numbers joined by colons, so {"src/commands/audio",
  // 37, 48} in the record's table is expected as "src/commands/audio:37:48". The texts are written
  // out here and not derived from the tables, so that an unintended change to a description fails.
  const std::vector<Case> cases = {
      {"BindingResponse", "src/shortcut/mod:154:21",
       "success: bool, binding: nullable<ShortcutBinding>, error: nullable<string>"},
      {"ImplementationChangeResult", "src/shortcut/mod:339:21", "success: bool, reset_bindings: list<string>"},
      {"SecureInputStatus", "src/secure_input:25:35",
       "enabled: bool, sustained: bool, culprit_pid: nullable<i32>, culprit_name: nullable<string>, fallback_active: "
       "bool, covered_bindings: list<string>, degraded_bindings: list<string>, uncovered_bindings: list<string>, "
       "recorder_blocked: bool, held_bindings: list<string>"},
      {"KeyboardDiagnosticReport", "src/secure_input:48:35",
       "secure_input_enabled: bool, culprit_pid: nullable<i32>, culprit_name: nullable<string>, key_down: u32, "
       "key_up: u32, flags_changed: u32, mouse: u32, duration_ms: u32"},
      {"GpuDeviceOption", "src/managers/transcription:2096:35", "id: string, name: string, total_vram_mb: usize"},
      {"AvailableAccelerators", "src/managers/transcription:2152:35",
       "transcribe: list<string>, ort: list<string>, gpu_devices: list<GpuDeviceOption>"},
      {"AudioDevice", "src/commands/audio:37:48", "index: string, name: string, is_default: bool"},
      {"CustomSounds", "src/commands/audio:17:21", "start: bool, stop: bool"},
      {"WindowsMicrophonePermissionStatus", "src/commands/audio:52:48",
       "supported: bool, overall_access: PermissionAccess, device_access: PermissionAccess, app_access: "
       "PermissionAccess, desktop_app_access: PermissionAccess"},
      {"ModelLoadStatus", "src/commands/transcription:8:21", "is_loaded: bool, current_model: nullable<string>"},
      {"ModelInfo", "src/managers/model:60:48",
       "id: string, name: string, description: string, filename: string, source: ModelSource, size_mb: u64, "
       "size_bytes: u64, is_downloaded: bool, is_downloading: bool, partial_size: u64, is_directory: bool, "
       "engine_type: EngineType, "
       "accuracy_score: f32, speed_score: f32, supports_translation: bool, is_recommended: bool, "
       "supported_languages: list<string>, supports_language_selection: bool, is_custom: bool, supports_streaming: "
       "bool, supports_language_detection: bool"},
      {"PerfSnapshot", "src/perf:60:48",
       "cpu_percent: nullable<f32>, memory_mb: nullable<f32>, peak_memory_mb: nullable<f32>, cores: u32, "
       "dictation_model: nullable<string>, dictation_model_loaded: bool, battery: nullable<BatteryState>, recording: "
       "nullable<LiveStats>, recent: list<RecordingStats>, os: string, version: string"},
      {"BatteryState", "src/perf:20:48", "percent: nullable<u8>, charging: bool, on_battery: bool"},
      {"LiveStats", "src/perf:28:48",
       "title: string, elapsed_ms: i64, call_model: nullable<string>, model_load_ms: nullable<i64>, audio_seconds: "
       "f64, compute_seconds: f64, realtime_factor: nullable<f64>, last_chunk_ms: nullable<i64>, avg_cpu_percent: "
       "nullable<f32>, peak_memory_mb: nullable<f32>"},
      {"RecordingStats", "src/perf:46:48",
       "title: string, finished_at_ms: i64, duration_ms: i64, compute_seconds: f64, after_stop_seconds: f64, "
       "realtime_factor: nullable<f64>, avg_cpu_percent: nullable<f32>, peak_memory_mb: nullable<f32>"},
  };
  // The types are collected from the whole command list, so this also shows that the records are
  // reached from the registered commands and not merely described somewhere.
  auto d = build_bindings(*build_command_list().value());
  for (const auto& c : cases) {
    const TypeDefinition* def = d.types.find(c.name);
    // Stops the test at a missing type, because the checks below read through the pointer.
    ASSERT_NE(def, nullptr) << c.name;
    EXPECT_EQ(def->body, TypeDefinition::Body::Record) << c.name;
    EXPECT_EQ(def->location.text(), c.location) << c.name;
    EXPECT_EQ(field_list(*def), c.fields) << c.name;
    // Nullable and optional are different things here: a nullable field is always present and may
    // hold null, while none of these records has a key that may be left out.
    for (const auto& f : def->fields) EXPECT_FALSE(f.optional) << c.name << "." << f.name;
  }
}

TEST(CommandTypes, EnumerationsAsTheContractDescribesThem) {
  auto d = build_bindings(*build_command_list().value());
  struct Case {
    std::string name, location;
    std::vector<std::string> variants;
  };
  for (const auto& c : std::vector<Case>{
           {"PermissionAccess", "src/commands/audio:44:69", {"allowed", "denied", "unknown"}},
           {"EngineType",
            "src/managers/model:26:48",
            {"TranscribeCpp", "Parakeet", "Moonshine", "MoonshineStreaming", "SenseVoice", "GigaAM", "Canary", "Cohere"}},
           {"ModelSource", "src/managers/model:43:48", {"Url", "HuggingFace", "Local"}},
       }) {
    // Enumerations are looked up in the same registry as records, and their variants are compared
    // in order, since the order is part of the description.
    const TypeDefinition* def = d.types.find(c.name);
    ASSERT_NE(def, nullptr) << c.name;
    EXPECT_EQ(def->location.text(), c.location);
    std::vector<std::string> names;
    for (const auto& v : def->variants) names.push_back(v.name);
    EXPECT_EQ(names, c.variants);
    // With no tag field, a variant that carries data is an object whose single key is the
    // variant's name, as the encoded sources in the last test show.
    EXPECT_FALSE(def->tag.has_value()) << c.name;
  }
  const TypeDefinition* source = d.types.find("ModelSource");
  // Url carries the address and a checksum that may be null. Local has no fields at all, which is
  // why it is encoded as a bare string and not as an object.
  EXPECT_EQ(source->variants[0].fields.size(), 2u);
  EXPECT_EQ(source->variants[0].fields[1].type.notation(), "nullable<string>");
  EXPECT_FALSE(source->variants[2].has_fields);
  // Types enter before the types that mention them.
  const auto& order = d.types.order();
  // Gives a type's position in the order of entry. A name that was never entered gives the size of
  // the list, so a missing inner type fails its comparison below.
  auto at = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  EXPECT_LT(at("ModelSource"), at("ModelInfo"));
  EXPECT_LT(at("EngineType"), at("ModelInfo"));
  EXPECT_LT(at("GpuDeviceOption"), at("AvailableAccelerators"));
  EXPECT_LT(at("PermissionAccess"), at("WindowsMicrophonePermissionStatus"));
  EXPECT_LT(at("ShortcutBinding"), at("BindingResponse"));
  EXPECT_LT(at("RecordingStats"), at("PerfSnapshot"));
}

// Each encoder writes the described keys, in the described order, nulls included.
TEST(CommandTypes, EncodersWriteTheDescribedKeysInOrder) {
  // This registry starts empty and is filled by the describe calls in the table below, without the
  // command list, so encoders and descriptions are compared on their own.
  TypeRegistry reg;
  models::ModelInfo model;
  // The checksum is left out on purpose, to see that it is written as null and not dropped.
  model.source = models::UrlSource{"https://models.example/small.bin", std::nullopt};
  perf::PerfSnapshot snapshot;
  // The nested parts are filled with default values because the table below reads through these
  // optionals and takes the first recent entry; left empty, those reads would be undefined.
  snapshot.battery = perf::BatteryState{};
  snapshot.recording = perf::LiveStats{};
  snapshot.recent = {perf::RecordingStats{}};
  struct Case {
    TypeExpr type;
    ojson value;
  };
  // The rows are evaluated from first to last. Describing PerfSnapshot also enters BatteryState,
  // LiveStats and RecordingStats, so the last three rows can refer to them by name alone; they
  // have to come after it in any case where the registry is read. Their values come from
  // perf::to_json, which checks that function against the same descriptions.
  const std::vector<Case> cases = {
      {Wire<BindingResponse>::describe(reg), Wire<BindingResponse>::encode({})},
      {Wire<ImplementationChangeResult>::describe(reg), Wire<ImplementationChangeResult>::encode({})},
      {Wire<SecureInputStatus>::describe(reg), Wire<SecureInputStatus>::encode({})},
      {Wire<KeyboardDiagnosticReport>::describe(reg), Wire<KeyboardDiagnosticReport>::encode({})},
      {Wire<AudioDevice>::describe(reg), Wire<AudioDevice>::encode({})},
      {Wire<CustomSounds>::describe(reg), Wire<CustomSounds>::encode({})},
      {Wire<WindowsMicrophonePermissionStatus>::describe(reg), Wire<WindowsMicrophonePermissionStatus>::encode({})},
      {Wire<ModelLoadStatus>::describe(reg), Wire<ModelLoadStatus>::encode({})},
      {Wire<transcription::AvailableAccelerators>::describe(reg),
       Wire<transcription::AvailableAccelerators>::encode({})},
      {Wire<transcription::GpuDeviceOption>::describe(reg), Wire<transcription::GpuDeviceOption>::encode({})},
      {Wire<models::ModelInfo>::describe(reg), Wire<models::ModelInfo>::encode(model)},
      {Wire<perf::PerfSnapshot>::describe(reg), Wire<perf::PerfSnapshot>::encode(snapshot)},
      {TypeExpr::named("BatteryState"), perf::to_json(*snapshot.battery)},
      {TypeExpr::named("LiveStats"), perf::to_json(*snapshot.recording)},
      {TypeExpr::named("RecordingStats"), perf::to_json(snapshot.recent[0])},
  };
  for (const auto& c : cases) {
    const TypeDefinition* def = reg.find(c.type.name);
    ASSERT_NE(def, nullptr) << c.type.name;
    // Comparing whole lists catches a missing key, an extra key and a changed order at once. Most
    // values are default ones, so a null that was skipped by an encoder would show up as a missing
    // key.
    EXPECT_EQ(keys(c.value), described_keys(*def)) << c.type.name;
  }
  // The table holds values encoded earlier, so the model can now be given one source after another
  // to see each form: an object under "Url", the plain text "Local", and an object under
  // "HuggingFace".
  const ojson encoded = Wire<models::ModelInfo>::encode(model);
  EXPECT_EQ(encoded.at("source").dump(), R"({"Url":{"url":"https://models.example/small.bin","sha256":null}})");
  model.source = models::LocalSource{};
  EXPECT_EQ(Wire<models::ModelInfo>::encode(model).at("source"), "Local");
  model.source = models::HuggingFaceSource{"owner/repo", "main"};
  EXPECT_EQ(Wire<models::ModelInfo>::encode(model).at("source").dump(),
            R"({"HuggingFace":{"repo_id":"owner/repo","revision":"main"}})");
  // The enumeration has no keys to compare, so its encoder is checked by value.
  EXPECT_EQ(Wire<PermissionAccess>::encode(PermissionAccess::Denied), "denied");
}

}  // namespace
}  // namespace velto::commands
