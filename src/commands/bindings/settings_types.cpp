/*
 * Defines how the settings cross the command boundary: decoding from the front end, encoding back
 * to it, and the type descriptions for the bindings. Decoders check the outer JSON shape and leave
 * the members to the settings codec. The larger records are encoded by reparsing the codec's own
 * text, the small ones key by key. Descriptions are separate hand-kept lists, so a settings change
 * usually touches the codec, the encoder and the description together. AppSettings is the root,
 * and describing it also registers the records and enums it refers to.
 */
#include "commands/bindings/settings_types.h"

#include <map>

#include "commands/bindings/type_shorthand.h"
#include "settings/codec.h"

namespace velto::commands {
namespace {

using K = TypeExpr::Kind;
using settings::AppSettings;

// Takes a whole expression rather than a kind, so it can wrap a list as well, as
// custom_filler_words needs.
TypeExpr nullable(TypeExpr e) { return TypeExpr::nullable(std::move(e)); }
SourceLocation at(uint32_t line, uint32_t column) { return {"src/settings", line, column}; }

// What the bindings need to know about one settings enum: its source position, its text, and its
// variants as pairs of wire name and documentation.
struct EnumInfo {
  uint32_t line, column;
  std::string documentation;
  std::vector<std::pair<std::string, std::string>> variants;
};

// Settings enums as data, looked up by type name. The keys are views of string literals, which
// live as long as the program, so the views stay valid. Variant names are the exact strings on the
// wire, "push_to_talk" for example, and their order here is the order handed to the bindings. The
// table is built on the first call and is read-only afterwards.
const std::map<std::string_view, EnumInfo>& enum_table() {
  static const std::map<std::string_view, EnumInfo> table = {
      {"ShortcutActivation",
       {179, 69, doc_text({"How the transcribe shortcut's key events drive a recording."}),
        {{"toggle", doc_text({"Press to start, press again to stop."})},
         {"push_to_talk", doc_text({"Hold to record, release to stop."})},
         {"hold_or_toggle",
          doc_text({"Hold to record and release to stop, or tap to keep recording until the",
                    "next press. Which one it was is decided by how long the key was held",
                    "(`hold_threshold_ms`)."})}}}},
      {"SoundTheme",
       {282, 69, "",
        {{"marimba", ""},
         {"pop", ""},
         {"soft", doc_text({"Two short, quiet sine notes: a slight cue rather than a chime."})},
         {"custom", ""}}}},
      {"OverlayPosition",
       {126, 69, "",
        {{"top", ""},
         {"bottom", ""},
         {"left", doc_text({"Docked to the left or right screen edge: the pill turns vertical."})},
         {"right", ""}}}},
      {"OverlayStyle",
       {145, 69,
        doc_text({"Which recording overlay to display. `Minimal` and `Live` share one base",
                  "(the pill); `Live` grows into the panel that shows live transcription text.",
                  "`None` hides the overlay entirely. Decoupled from whether the model runs in",
                  "streaming mode (that is driven purely by model capability)."}),
        {{"none", ""}, {"minimal", ""}, {"live", ""}}}},
      {"LogLevel", {14, 56, "", {{"trace", ""}, {"debug", ""}, {"info", ""}, {"warn", ""}, {"error", ""}}}},
      {"ModelUnloadTimeout",
       {153, 69, "",
        {{"never", ""},
         {"immediately", ""},
         {"min2", ""},
         {"min5", ""},
         {"min10", ""},
         {"min15", ""},
         {"hour1", ""},
         {"sec15", ""}}}},
      {"RecordingRetentionPeriod",
       {222, 69, "", {{"never", ""}, {"preserve_limit", ""}, {"days3", ""}, {"weeks2", ""}, {"months3", ""}}}},
      {"PasteMethod",
       {167, 69, "",
        {{"ctrl_v", ""},
         {"direct", ""},
         {"none", ""},
         {"shift_insert", ""},
         {"ctrl_shift_v", ""},
         {"external_script", ""}}}},
      {"ClipboardHandling", {193, 69, "", {{"dont_modify", ""}, {"copy_to_clipboard", ""}}}},
      {"AutoSubmitKey", {213, 69, "", {{"enter", ""}, {"ctrl_enter", ""}, {"cmd_enter", ""}}}},
      {"Theme",
       {313, 69,
        doc_text({"UI appearance mode. `System` follows the OS `prefers-color-scheme`; `Light`",
                  "and `Dark` force one of the two palettes Nodra already ships."}),
        {{"system", ""}, {"light", ""}, {"dark", ""}}}},
      {"KeyboardImplementation", {232, 69, "", {{"shell", ""}, {"nodra_keys", ""}}}},
      {"TypingTool",
       {321, 69, "",
        {{"auto", ""}, {"wtype", ""}, {"kwtype", ""}, {"dotool", ""}, {"ydotool", ""}, {"xdotool", ""}}}},
      {"ChineseScript",
       {203, 69,
        doc_text({"Script applied to Mandarin and Cantonese output. Other languages are never", "converted."}),
        {{"as_transcribed", doc_text({"Keep whatever script the model produced."})},
         {"simplified", ""},
         {"traditional", ""}}}},
      {"TranscribeAcceleratorSetting", {333, 69, "", {{"auto", ""}, {"cpu", ""}, {"gpu", ""}}}},
      {"OrtAcceleratorSetting",
       {342, 69, "", {{"auto", ""}, {"cpu", ""}, {"cuda", ""}, {"directml", ""}, {"rocm", ""}}}},
      {"VadBackend", {354, 69, "", {{"silero", ""}, {"earshot", ""}}}},
  };
  return table;
}

// Shorthand that keeps the long field list below readable; describing a type this way also
// registers it.
template <class T>
TypeExpr d(TypeRegistry& reg) {
  return Wire<T>::describe(reg);
}

// Reads a record through the settings codec, which names the first bad member.
template <class T, class F>
Result<T> decode_with(const nlohmann::json& v, F decoder, const char* name) {
  // Anything but an object is turned away here, null and arrays included, with an error naming the
  // expected struct. An empty object passes, and what happens to its missing members is up to the
  // decoder.
  if (!v.is_object()) return make_error(invalid_type(v, std::string("struct ") + name));
  return decoder(v);
}

// An empty optional becomes an explicit null, so the key stays in the object. Both branches are
// wrapped in ojson because the conditional needs a common type.
ojson opt_text(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }

// The 66 fields of the settings record, in order, every one optional.
std::vector<FieldDescription> app_settings_fields(TypeRegistry& reg) {
  using namespace settings;
  std::vector<FieldDescription> f;
  // The final true marks the field optional, which is how a partial settings object stays valid
  // under the description. Fields are appended in call order, and that order is also the one in
  // which nested types get registered.
  auto add = [&](std::string name, TypeExpr type, std::string doc = "") {
    f.push_back(field(std::move(name), std::move(type), std::move(doc), true));
  };
  // A store without this key counts as version 0, so a missing key and a current version mean very
  // different things to the migrations.
  add("settings_schema_version", t(K::U32),
      doc_text({"Internal settings schema marker for one-time migrations. Fresh installs",
                "start at the current version; existing stores missing this key are",
                "treated as version 0 and migrated forward."}));
  // A map from string keys to whole bindings. Each value is a full ShortcutBinding, not just the
  // key combination.
  add("bindings", TypeExpr::map(t(K::String), d<ShortcutBinding>(reg)),
      doc_text({"Defaults to empty on partial stores; the load path merges in the",
                "default bindings for any missing keys before the settings are used."}));
  add("shortcut_activation", d<ShortcutActivation>(reg),
      doc_text({"Replaces the pre-0.10 `push_to_talk` bool; stores missing this key are",
                "migrated from it in `apply_settings_migrations`."}));
  // The limit itself counts as holding: with a threshold of 300, a press of 300 ms is push-to-talk
  // and one of 299 ms is a tap.
  add("hold_threshold_ms", t(K::U64),
      doc_text({"Hold-or-toggle only: a press held at least this long is push-to-talk,",
                "anything shorter is a tap that locks recording on."}));
  add("audio_feedback", t(K::Bool));
  add("audio_feedback_volume", t(K::F32));
  add("sound_theme", d<SoundTheme>(reg));
  add("start_hidden", t(K::Bool));
  add("autostart_enabled", t(K::Bool));
  add("update_checks_enabled", t(K::Bool));
  add("show_whats_new_on_update", t(K::Bool));
  add("whats_new_last_seen_version", t(K::String),
      doc_text({"The app version whose What's New the user has already seen. Fresh installs",
                "default to the current version (nothing is \"new\" to them). Existing users",
                "upgrading from before this key existed are blanked by the migration so they",
                "see the current release's notes \u2014 see `apply_settings_migrations`."}));
  add("selected_model", t(K::String));
  add("onboarding_completed", t(K::Bool));
  add("always_on_microphone", t(K::Bool));
  add("selected_microphone", nullable(t(K::String)));
  // Null is a choice of its own here, averaging the channels, and must not be replaced by a
  // channel number when the value is passed on.
  add("selected_channel", nullable(t(K::U16)),
      doc_text({"Which input channel to use on the selected microphone device.",
                "None means \"average all channels\" (original behavior)."}));
  add("clamshell_microphone", nullable(t(K::String)));
  add("selected_output_device", nullable(t(K::String)));
  add("translate_to_english", t(K::Bool));
  add("selected_language", t(K::String));
  add("overlay_position", d<OverlayPosition>(reg));
  // A fraction of the edge, not pixels: with the pill on the left edge, 0.25 puts it a quarter of
  // the way down from the top.
  add("overlay_offset", t(K::F64),
      doc_text({"Where along `overlay_position`'s edge the pill sits: 0 = left/top end,",
                "1 = right/bottom end. Set by dragging the pill."}));
  add("debug_mode", t(K::Bool));
  add("log_level", d<LogLevel>(reg));
  add("custom_words", TypeExpr::list(t(K::String)));
  add("word_replacements", TypeExpr::list(d<WordReplacement>(reg)));
  add("snippets", TypeExpr::list(d<Snippet>(reg)));
  add("model_unload_timeout", d<ModelUnloadTimeout>(reg));
  add("word_correction_threshold", t(K::F64));
  add("history_limit", t(K::Usize));
  add("recording_retention_period", d<RecordingRetentionPeriod>(reg));
  add("paste_method", d<PasteMethod>(reg));
  add("clipboard_handling", d<ClipboardHandling>(reg));
  add("auto_submit", t(K::Bool));
  add("auto_submit_key", d<AutoSubmitKey>(reg));
  add("post_process_enabled", t(K::Bool));
  add("post_process_provider_id", t(K::String));
  add("post_process_providers", TypeExpr::list(d<PostProcessProvider>(reg)));
  // Described through its own function so that the bindings get a named type; the models map on
  // the next line has the same shape but stays an inline map.
  add("post_process_api_keys", describe_secret_map(reg));
  add("post_process_models", TypeExpr::map(t(K::String), t(K::String)));
  add("post_process_prompts", TypeExpr::list(d<LLMPrompt>(reg)));
  add("post_process_selected_prompt_id", nullable(t(K::String)));
  add("mute_while_recording", t(K::Bool));
  add("append_trailing_space", t(K::Bool));
  add("app_language", t(K::String));
  add("theme", d<Theme>(reg));
  add("experimental_enabled", t(K::Bool));
  add("lazy_stream_close", t(K::Bool));
  add("keyboard_implementation", d<KeyboardImplementation>(reg));
  add("show_tray_icon", t(K::Bool));
  add("paste_delay_ms", t(K::U64));
  add("paste_delay_after_ms", t(K::U64));
  add("reliable_paste", t(K::Bool),
      doc_text({"Debug-gated (\"beta\") receipt-sequenced paste: restore the clipboard only",
                "after the target app actually reads the transcript, instead of after a",
                "fixed delay. See `paste_tx`. macOS and Windows only."}));
  add("typing_tool", d<TypingTool>(reg));
  add("external_script_path", nullable(t(K::String)));
  add("filler_word_removal_enabled", t(K::Bool));
  // Null and an empty list are different values on the wire, so a caller should not turn one into
  // the other.
  add("custom_filler_words", nullable(TypeExpr::list(t(K::String))));
  add("chinese_script", d<ChineseScript>(reg),
      doc_text({"Fresh installs default from the OS locale; existing stores are migrated",
                "in `apply_settings_migrations`."}));
  add("transcribe_accelerator", d<TranscribeAcceleratorSetting>(reg));
  add("ort_accelerator", d<OrtAcceleratorSetting>(reg));
  // A string selector rather than a number, because an index into the device registry holds only
  // within one process.
  add("transcribe_gpu_device", nullable(t(K::String)),
      doc_text({"Stable sonvex device selector. This is derived from the backend's",
                "`device_id` when available (or its name for backends such as Metal),",
                "never from the process-local device registry index."}));
  add("extra_recording_buffer_ms", t(K::U64));
  add("vad_enabled", t(K::Bool));
  add("vad_backend", d<VadBackend>(reg),
      doc_text({"Experimental detector implementation. Silero remains the stable default."}));
  // The variants travel in lower case, "none", "minimal" and "live", although the text spells them
  // with capitals.
  add("overlay_style", d<OverlayStyle>(reg),
      doc_text({"Which recording overlay to show: None / Minimal / Live. Streaming mode is",
                "not gated on this \u2014 that follows model capability. Migrated from the old",
                "`overlay_position` (position `none` \u2192 style `None`)."}));
  return f;
}

}  // namespace

// Describes one settings enum from the table, under the same name it is registered with.
TypeExpr describe_settings_enum(TypeRegistry& reg, std::string_view name) {
  // The name must be in the table: at throws std::out_of_range for an unknown one, so a new enum
  // needs its table entry before it can be described.
  const auto& info = enum_table().at(name);
  return reg.ensure(std::string(name), [&](TypeRegistry&) {
    // This at is the source-location helper above, not the map lookup. info refers into the static
    // table, so it stays valid here.
    return unit_enum_type(std::string(name), at(info.line, info.column), info.documentation, info.variants);
  });
}

// Registers an alias instead of a record, because the keys are not known in advance. On the wire
// it is an ordinary object with string values.
TypeExpr describe_secret_map(TypeRegistry& reg) {
  return reg.ensure("SecretMap", [](TypeRegistry&) {
    TypeDefinition def;
    def.name = "SecretMap";
    def.location = at(362, 41);
    def.body = TypeDefinition::Body::Alias;
    def.alias = TypeExpr::map(t(K::String), t(K::String));
    return def;
  });
}

// ShortcutBinding
Result<settings::ShortcutBinding> Wire<settings::ShortcutBinding>::decode(const nlohmann::json& v) {
  return decode_with<settings::ShortcutBinding>(v, settings::decode_shortcut_binding, "ShortcutBinding");
}
ojson Wire<settings::ShortcutBinding>::encode(const settings::ShortcutBinding& b) {
  // Going through the codec's text leaves one definition of a binding's JSON. Parsing into ojson
  // rather than nlohmann::json keeps the keys in the order the codec wrote them.
  return ojson::parse(settings::serialize_binding(b));
}
// The five fields are listed by hand and must match what serialize_binding writes.
TypeExpr Wire<settings::ShortcutBinding>::describe(TypeRegistry& reg) {
  return reg.ensure("ShortcutBinding", [](TypeRegistry&) {
    return record_type("ShortcutBinding", at(81, 48), "",
                       {field("id", t(K::String)), field("name", t(K::String)), field("description", t(K::String)),
                        field("default_binding", t(K::String)), field("current_binding", t(K::String))});
  });
}

// WordReplacement
// Also as a two-element array ["from", "to"], as the front end's older lists send it.
Result<settings::WordReplacement> Wire<settings::WordReplacement>::decode(const nlohmann::json& v) {
  // Arrays have to branch off first, since decode_with refuses anything that is not an object.
  // ["teh","the"] thus reaches the same codec function as {"from":"teh","to":"the"}.
  if (v.is_array()) return settings::decode_word_replacement(v);
  return decode_with<settings::WordReplacement>(v, settings::decode_word_replacement, "WordReplacement");
}
// Writes the object form in all cases, so a rule that came in as an array goes back out with named
// keys.
ojson Wire<settings::WordReplacement>::encode(const settings::WordReplacement& r) {
  ojson o;
  o["from"] = r.from;
  o["to"] = r.to;
  return o;
}
// Describes the object form alone; the array form is accepted on input but does not appear in the
// bindings.
TypeExpr Wire<settings::WordReplacement>::describe(TypeRegistry& reg) {
  return reg.ensure("WordReplacement", [](TypeRegistry&) {
    return record_type("WordReplacement", at(92, 59),
                       doc_text({"Personal dictionary rule (Velto): when a transcript contains `from`",
                                 "(case-insensitive, whole words), write `to` instead. See `velto_text`."}),
                       {field("from", t(K::String)), field("to", t(K::String))});
  });
}

// Snippet
// Also as a two-element array ["trigger", "expansion"].
Result<settings::Snippet> Wire<settings::Snippet>::decode(const nlohmann::json& v) {
  // Same split as for word replacements: the array form goes straight to the codec, and other
  // values must be objects.
  if (v.is_array()) return settings::decode_snippet(v);
  return decode_with<settings::Snippet>(v, settings::decode_snippet, "Snippet");
}
// The assignment order is the key order, and it matches the field order in describe.
ojson Wire<settings::Snippet>::encode(const settings::Snippet& s) {
  ojson o;
  o["trigger"] = s.trigger;
  o["expansion"] = s.expansion;
  return o;
}
TypeExpr Wire<settings::Snippet>::describe(TypeRegistry& reg) {
  return reg.ensure("Snippet", [](TypeRegistry&) {
    return record_type("Snippet", at(100, 59),
                       doc_text({"Spoken snippet (Velto): saying `trigger` pastes `expansion` instead, either",
                                 "as the whole dictation or inside a longer one. See `velto_text`."}),
                       {field("trigger", t(K::String)), field("expansion", t(K::String))});
  });
}

// LLMPrompt
Result<settings::LLMPrompt> Wire<settings::LLMPrompt>::decode(const nlohmann::json& v) {
  return decode_with<settings::LLMPrompt>(v, settings::decode_llm_prompt, "LLMPrompt");
}
// All three keys are written even when their strings are empty.
ojson Wire<settings::LLMPrompt>::encode(const settings::LLMPrompt& p) {
  ojson o;
  o["id"] = p.id;
  o["name"] = p.name;
  o["prompt"] = p.prompt;
  return o;
}
TypeExpr Wire<settings::LLMPrompt>::describe(TypeRegistry& reg) {
  return reg.ensure("LLMPrompt", [](TypeRegistry&) {
    return record_type("LLMPrompt", at(106, 48), "",
                       {field("id", t(K::String)), field("name", t(K::String)), field("prompt", t(K::String))});
  });
}

// PostProcessProvider
Result<settings::PostProcessProvider> Wire<settings::PostProcessProvider>::decode(const nlohmann::json& v) {
  // The name passed along is used just for the error about a value that is not an object; errors
  // about single members come from the codec.
  return decode_with<settings::PostProcessProvider>(v, settings::decode_post_process_provider, "PostProcessProvider");
}
ojson Wire<settings::PostProcessProvider>::encode(const settings::PostProcessProvider& p) {
  ojson o;
  o["id"] = p.id;
  o["label"] = p.label;
  o["base_url"] = p.base_url;
  o["allow_base_url_edit"] = p.allow_base_url_edit;
  // Without an endpoint the key is still sent, as null, so the output has the same six keys for
  // every provider.
  o["models_endpoint"] = opt_text(p.models_endpoint);
  o["supports_structured_output"] = p.supports_structured_output;
  return o;
}
TypeExpr Wire<settings::PostProcessProvider>::describe(TypeRegistry& reg) {
  return reg.ensure("PostProcessProvider", [](TypeRegistry&) {
    // The last three fields are marked optional, so the front end may leave them out when sending
    // a provider, although encode writes them all. models_endpoint is both optional and nullable,
    // which allows a missing key as well as an explicit null.
    return record_type("PostProcessProvider", at(113, 48), "",
                       {field("id", t(K::String)), field("label", t(K::String)), field("base_url", t(K::String)),
                        field("allow_base_url_edit", t(K::Bool), "", true),
                        field("models_endpoint", nullable(t(K::String)), "", true),
                        field("supports_structured_output", t(K::Bool), "", true)});
  });
}

// AppSettings
Result<AppSettings> Wire<AppSettings>::decode(const nlohmann::json& v) {
  // Null is refused like any other value that is not an object; it does not stand for default
  // settings. An object with missing fields goes on to the codec.
  return decode_with<AppSettings>(v, settings::decode_settings, "AppSettings");
}
// Reuses the settings serializer, so the front end sees the same keys in the same order as the
// serialized text.
ojson Wire<AppSettings>::encode(const AppSettings& s) { return ojson::parse(settings::serialize_settings(s)); }
TypeExpr Wire<AppSettings>::describe(TypeRegistry& reg) {
  return reg.ensure("AppSettings", [](TypeRegistry& r) {
    // The field list is built while AppSettings itself is still being described, so the nested
    // types are registered ahead of it. No other argument of this call uses the registry, so their
    // evaluation order does not matter.
    return record_type(
        "AppSettings", at(396, 48),
        doc_text({"Every field falls back to its value in the default settings record when a stored",
                  "settings object lacks it (fields added in later versions included), so a partial",
                  "store never fails the whole load; a field's own default takes precedence."}),
        app_settings_fields(r));
  });
}

}  // namespace velto::commands
