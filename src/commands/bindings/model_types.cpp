/*
 * Describes the model records for the bindings in two ways. ModelInfo and its two enums are
 * written out by hand and must be kept in step with models::to_json, which does the encoding. The
 * load status and accelerator records are each declared once as a Record, and both encode and
 * describe go through that declaration, so their keys cannot drift apart.
 */
#include "commands/bindings/model_types.h"

#include "commands/bindings/record_wire.h"
#include "commands/bindings/type_shorthand.h"

namespace velto::commands {
namespace {

using K = TypeExpr::Kind;
SourceLocation model_module(uint32_t line, uint32_t column) { return {"src/managers/model", line, column}; }

// The routing enum behind a model's source field, registered as a type of its own.
TypeExpr describe_model_source(TypeRegistry& reg) {
  return reg.ensure("ModelSource", [](TypeRegistry&) {
    TypeDefinition def;
    def.name = "ModelSource";
    def.location = model_module(43, 48);
    def.documentation = doc_text({"Where a model comes from and how Nodra obtains it \u2014 the routing discriminant",
                                  "for downloading and on-disk resolution."});
    // No tag is set, unlike the history payload, so the variant name is the outer key:
    // {"Url":{"url":"...","sha256":null}}. Local has no fields and travels as the bare string
    // "Local", which is why its flag is false where the others have true.
    def.body = TypeDefinition::Body::Enum;
    def.variants = {
        {"Url",
         {field("url", t(K::String)),
          field("sha256", TypeExpr::nullable(t(K::String)),
                doc_text({"Expected SHA-256 for integrity verification; `None` skips it."}))},
         true,
         doc_text({"Direct download from a URL (today: the catalogue's download host)."})},
        {"HuggingFace",
         {field("repo_id", t(K::String)), field("revision", t(K::String))},
         true,
         doc_text({"A file inside a Hugging Face Hub repository, fetched by the hub client into the",
                   "shared Hugging Face cache so that other tools reuse it. The file within the",
                   "repository is the model's `filename`."})},
        {"Local",
         {},
         false,
         doc_text({"Already present on disk \u2014 a user-provided custom model, or one discovered",
                   "in a shared cache. Nothing to download."})},
    };
    return def;
  });
}

// Unit variants only, so an engine type is a plain string on the wire and the names here must
// match the encoder's spelling exactly.
TypeExpr describe_engine_type(TypeRegistry& reg) {
  return reg.ensure("EngineType", [](TypeRegistry&) {
    return unit_enum_type(
        "EngineType", model_module(26, 48), "",
        {{"TranscribeCpp", doc_text({"Any GGML/GGUF model loaded through sonvex (Whisper, Parakeet,",
                                     "Voxtral, Qwen3-ASR, Nemotron, \u2026). The architecture is auto-detected from",
                                     "the file, so this one variant covers the whole sonvex family."})},
         {"Parakeet", ""},
         {"Moonshine", ""},
         {"MoonshineStreaming", ""},
         {"SenseVoice", ""},
         {"GigaAM", ""},
         {"Canary", ""},
         {"Cohere", ""}});
  });
}

// The record is a function-local static: it is built on the first call, with initialization that
// is safe between threads, and lives until the program ends. Returning a reference is therefore
// sound, and later calls reuse the same field list.
const Record<ModelLoadStatus>& model_load_status() {
  static const Record<ModelLoadStatus> r("ModelLoadStatus", {"src/commands/transcription", 8, 21}, "",
                                         {member("is_loaded", &ModelLoadStatus::is_loaded),
                                          member("current_model", &ModelLoadStatus::current_model)});
  return r;
}

const Record<transcription::GpuDeviceOption>& gpu_device_option() {
  using G = transcription::GpuDeviceOption;
  // The memory size is converted to Usize for both encoding and description, where plain member
  // would describe it by its C++ type.
  static const Record<G> r("GpuDeviceOption", {"src/managers/transcription", 2096, 35}, "",
                           {member("id", &G::id), member("name", &G::name),
                            member_as<Usize>("total_vram_mb", &G::total_vram_mb)});
  return r;
}

const Record<transcription::AvailableAccelerators>& available_accelerators() {
  using A = transcription::AvailableAccelerators;
  // Each field takes its wire form from the member's own type, so changing a member's type in the
  // struct changes the described type as well.
  static const Record<A> r("AvailableAccelerators", {"src/managers/transcription", 2152, 35}, "",
                           {member("transcribe", &A::transcribe), member("ort", &A::ort),
                            member("gpu_devices", &A::gpu_devices)});
  return r;
}

}  // namespace

TypeExpr Wire<models::ModelInfo>::describe(TypeRegistry& reg) {
  // Braced lists are evaluated left to right, so ModelSource is described before EngineType, and
  // both before ModelInfo itself is complete. Moving the fields changes the order of the generated
  // types too.
  return reg.ensure("ModelInfo", [](TypeRegistry& r) {
    return record_type(
        "ModelInfo", model_module(60, 48), "",
        {field("id", t(K::String)), field("name", t(K::String)), field("description", t(K::String)),
         field("filename", t(K::String)), field("source", describe_model_source(r)), field("size_mb", t(K::U64)),
         field("size_bytes", t(K::U64)), field("is_downloaded", t(K::Bool)), field("is_downloading", t(K::Bool)), field("partial_size", t(K::U64)),
         field("is_directory", t(K::Bool)), field("engine_type", describe_engine_type(r)),
         field("accuracy_score", t(K::F32)), field("speed_score", t(K::F32)),
         field("supports_translation", t(K::Bool)), field("is_recommended", t(K::Bool)),
         field("supported_languages", TypeExpr::list(t(K::String))),
         field("supports_language_selection", t(K::Bool)), field("is_custom", t(K::Bool)),
         field("supports_streaming", t(K::Bool)), field("supports_language_detection", t(K::Bool))});
  });
}

// Encoding and description share one Record, so a new key is added in model_load_status alone.
ojson Wire<ModelLoadStatus>::encode(const ModelLoadStatus& v) { return model_load_status().encode(v); }
TypeExpr Wire<ModelLoadStatus>::describe(TypeRegistry& reg) { return model_load_status().describe(reg); }
ojson Wire<transcription::GpuDeviceOption>::encode(const transcription::GpuDeviceOption& v) {
  return gpu_device_option().encode(v);
}
TypeExpr Wire<transcription::GpuDeviceOption>::describe(TypeRegistry& reg) { return gpu_device_option().describe(reg); }
ojson Wire<transcription::AvailableAccelerators>::encode(const transcription::AvailableAccelerators& v) {
  return available_accelerators().encode(v);
}
TypeExpr Wire<transcription::AvailableAccelerators>::describe(TypeRegistry& reg) {
  return available_accelerators().describe(reg);
}

}  // namespace velto::commands
