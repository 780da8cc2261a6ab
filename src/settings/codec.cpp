/*
 * Reads and writes settings records through one table, kFields, with a row of function pointers
 * per field. Decoding looks rows up by name for an object and by position for an array, and the
 * writers walk the table from start to end. A field's kind is handled by the codecs in the detail
 * namespace, so the loops here stay the same for every field.
 */
#include "settings/codec.h"

#include <array>

#include "settings/field_codecs.h"

namespace velto::settings {
namespace {

using detail::json;

struct Field {
  std::string_view name;
  bool collection;
  Status (*decode)(const json&, AppSettings&);
  json (*value)(const AppSettings&);
  void (*text)(std::string&, const AppSettings&);
  void (*debug)(std::string&, const AppSettings&);
};

// The stringized member name is the key in all forms, so renaming a struct member also changes the
// stored key. The lambdas capture nothing, which is what lets them convert to plain function
// pointers.
#define VELTO_FIELD_ENTRY(field, codec, coll)                                                        \
  Field{#field, coll, [](const json& v, AppSettings& s) { return detail::codec::decode(v, s.field); }, \
        [](const AppSettings& s) { return json(detail::codec::value(s.field)); },                    \
        [](std::string& o, const AppSettings& s) { detail::codec::text(o, s.field); },               \
        [](std::string& o, const AppSettings& s) { detail::codec::debug(o, s.field); }},

// Row order matters: it fixes the positions of the array form and the member order of the text and
// debug forms.
const std::array kFields = {VELTO_SETTINGS_FIELDS(VELTO_FIELD_ENTRY)};
#undef VELTO_FIELD_ENTRY

// Counts the rows of the field list, not the members of AppSettings; adding a row means raising
// this number.
static_assert(kFields.size() == 66);

const Field* find_field(std::string_view name) {
  for (const auto& f : kFields)
    if (f.name == name) return &f;
  return nullptr;
}

template <class R>
Result<R> decode_record(const json& v) {
  // Decoded into a local, so a failure returns only the error and drops the half-filled record.
  R r{};
  if (Status s = detail::RecordCodec<R>::decode(v, r); !s) return make_error(s.error());
  return r;
}

}  // namespace

Result<AppSettings> decode_settings(const json& value) {
  AppSettings s;  // field defaults
  if (value.is_object()) {
    // std::map keeps members in ascending byte order, the order the keys are visited in.
    for (const auto& [key, v] : value.items()) {
      const Field* f = find_field(key);
      if (!f) continue;
      if (Status st = f->decode(v, s); !st) return make_error(st.error());
    }
    return s;
  }
  if (value.is_array()) {
    // A short array is accepted: with two elements, rows 0 and 1 are decoded and the other fields
    // keep their defaults.
    for (size_t i = 0; i < value.size() && i < kFields.size(); ++i)
      if (Status st = kFields[i].decode(value[i], s); !st) return make_error(st.error());
    // Checked after the loop, so with 67 elements a bad value among the first 66 is reported ahead
    // of the length.
    if (value.size() > kFields.size())
      return make_error(detail::invalid_length(value.size(), "fewer elements in array"));
    return s;
  }
  return make_error(detail::invalid_type(value, "struct AppSettings"));
}

Status decode_settings_field(std::string_view key, const json& value, AppSettings& into) {
  const Field* f = find_field(key);
  if (!f) return make_error(fmt::format("unknown settings field `{}`", key));
  return f->decode(value, into);
}

bool is_settings_field(std::string_view key) { return find_field(key) != nullptr; }

size_t settings_field_index(std::string_view key) {
  for (size_t i = 0; i < kFields.size(); ++i)
    if (kFields[i].name == key) return i;
  return kFields.size();
}

bool is_collection_field(std::string_view key) {
  const Field* f = find_field(key);
  // The null test makes an unknown key answer false.
  return f && f->collection;
}

Result<ShortcutBinding> decode_shortcut_binding(const json& v) { return decode_record<ShortcutBinding>(v); }
Result<WordReplacement> decode_word_replacement(const json& v) { return decode_record<WordReplacement>(v); }
Result<Snippet> decode_snippet(const json& v) { return decode_record<Snippet>(v); }
Result<PostProcessProvider> decode_post_process_provider(const json& v) {
  return decode_record<PostProcessProvider>(v);
}
Result<LLMPrompt> decode_llm_prompt(const json& v) { return decode_record<LLMPrompt>(v); }

json settings_to_json_value(const AppSettings& settings) {
  json o = json::object();
  for (const auto& f : kFields) o[std::string(f.name)] = f.value(settings);
  return o;
}

// Appends without clearing, so text already in the sink stays in front.
void serialize_settings(const AppSettings& settings, std::string& sink) {
  sink += '{';
  bool first = true;
  for (const auto& f : kFields) {
    if (!first) sink += ',';
    first = false;
    append_json_string(sink, f.name);
    sink += ':';
    f.text(sink, settings);
  }
  sink += '}';
}

std::string serialize_settings(const AppSettings& settings) {
  std::string out;
  // A starting capacity to spare regrowth, not a limit; longer output still fits.
  out.reserve(4096);
  serialize_settings(settings, out);
  return out;
}

std::string serialize_binding(const ShortcutBinding& binding) {
  std::string out;
  detail::RecordCodec<ShortcutBinding>::text(out, binding);
  return out;
}

std::string settings_debug_string(const AppSettings& settings) {
  std::string out = "AppSettings { ";
  bool first = true;
  for (const auto& f : kFields) {
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    f.debug(out, settings);
  }
  out += " }";
  return out;
}

}  // namespace velto::settings
