/*
 * Turns the settings record into JSON text and back, and loads and saves it as a file. Reading is
 * driven by the table in fields(): parse_notetaker_settings checks the raw text for what a parsed
 * value no longer shows, then from_value hands each known key to its table entry, and the first
 * failure rejects the whole input. Writing is spelled out key by key in
 * write_notetaker_settings_text, which to_json reuses. A new setting therefore needs a table entry
 * and a writer line, both at the same place as in the struct.
 */
#include "notetaker/settings/notetaker_settings.h"

#include <array>
#include <cerrno>
#include <functional>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "settings/text_util.h"
#include "utils/atomic_file.h"
#include "utils/file_bytes.h"
#include "utils/json_string.h"

namespace velto::notetaker {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The index in this list is the enumerator's value, cast both ways, so the order must follow
// WidgetPosition: "right" is at 3 and WidgetPosition::Right is 3. The next list follows
// MeetingLanguage in the same way.
constexpr std::array<std::string_view, 4> kPositions = {"bottom", "top", "left", "right"};
constexpr std::array<std::string_view, 4> kLanguages = {"english", "french", "hinglish", "dictation"};
// Deeper values are refused before parsing: unknown keys may hold anything.
constexpr int kMaxDepth = 128;

template <size_t N>
std::optional<size_t> index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

// One field: its key and how a JSON value is read into the record.
struct Field {
  const char* key;
  std::function<Status(const json&, NotetakerSettings&)> read;
};

Status wrong(const char* key, std::string_view expected) {
  return make_error(fmt::format("{}: expected {}", key, expected));
}

Field flag(const char* key, bool NotetakerSettings::*member) {
  return {key, [key, member](const json& v, NotetakerSettings& s) -> Status {
            if (!v.is_boolean()) return wrong(key, "a boolean");
            s.*member = v.get<bool>();
            return {};
          }};
}

// An enumeration value: its name as a string, or {"name": null}.
template <class E, size_t N>
Field enumeration(const char* key, E NotetakerSettings::*member, const std::array<std::string_view, N>& names) {
  // names is captured by reference and the field table lives until the program ends, so only
  // arrays of static storage, such as kPositions, may be passed.
  return {key, [key, member, &names](const json& v, NotetakerSettings& s) -> Status {
            std::optional<std::string> name;
            if (v.is_string()) name = v.get<std::string>();
            // {"left": null} yields left, while {"left": 1} and an object with two members leave
            // name empty and fail below.
            if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) name = v.begin().key();
            if (!name) return wrong(key, "a variant name");
            auto i = index_of(names, *name);
            if (!i) return make_error(fmt::format("{}: unknown variant `{}`", key, *name));
            s.*member = static_cast<E>(*i);
            return {};
          }};
}

// The position in this list is also the meaning of an element when the settings come as an array,
// so a new entry goes where the struct has the field. The list is built once, on the first call.
const std::vector<Field>& fields() {
  static const std::vector<Field> all = {
      {"calendar_urls",
       [](const json& v, NotetakerSettings& s) -> Status {
         if (!v.is_array()) return wrong("calendar_urls", "a list of texts");
         std::vector<std::string> urls;
         for (const auto& u : v) {
           if (!u.is_string()) return wrong("calendar_urls", "a list of texts");
           urls.push_back(u.get<std::string>());
         }
         s.calendar_urls = std::move(urls);
         return {};
       }},
      flag("popup_enabled", &NotetakerSettings::popup_enabled),
      {"popup_lead_seconds",
       [](const json& v, NotetakerSettings& s) -> Status {
         // Only whole non-negative numbers that fit 32 bits: -5, 90.5 and 2^32 are refused.
         if (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<uint32_t>::max())
           return wrong("popup_lead_seconds", "an unsigned 32-bit integer");
         s.popup_lead_seconds = static_cast<uint32_t>(v.get<uint64_t>());
         return {};
       }},
      flag("auto_start", &NotetakerSettings::auto_start),
      enumeration("widget_position", &NotetakerSettings::widget_position, kPositions),
      {"widget_offset",
       [](const json& v, NotetakerSettings& s) -> Status {
         if (!v.is_number()) return wrong("widget_offset", "a number");
         s.widget_offset = v.get<double>();
         return {};
       }},
      flag("keep_audio", &NotetakerSettings::keep_audio),
      flag("consent_acknowledged", &NotetakerSettings::consent_acknowledged),
      flag("auto_summary", &NotetakerSettings::auto_summary),
      enumeration("meeting_language", &NotetakerSettings::meeting_language, kLanguages),
      flag("pause_music", &NotetakerSettings::pause_music),
      flag("menu_bar_meeting", &NotetakerSettings::menu_bar_meeting),
      flag("show_live_panel", &NotetakerSettings::show_live_panel),
      flag("auto_stop", &NotetakerSettings::auto_stop),
      flag("detect_calls", &NotetakerSettings::detect_calls),
  };
  return all;
}

Status read_field(const Field& f, const json& v, NotetakerSettings& s) {
  // A null is not taken as a missing key: it fails the read. The null inside {"left": null} is not
  // caught here, since v is then the object around it.
  if (v.is_null()) return wrong(f.key, "a value, not null");
  return f.read(v, s);
}

Result<NotetakerSettings> from_value(const json& value) {
  NotetakerSettings s;
  if (value.is_array()) {
    // Keeps fields()[i] below within the table: with 15 fields, 16 elements are refused. A shorter
    // array is accepted, and the fields past its end keep their defaults.
    if (value.size() > fields().size())
      return make_error(fmt::format("expected at most {} elements, found {}", fields().size(), value.size()));
    for (size_t i = 0; i < value.size(); ++i)
      if (Status st = read_field(fields()[i], value[i], s); !st) return Error{st.error()};
    return s;
  }
  if (!value.is_object()) return make_error("expected an object");
  // Walks the table and not the input, so unknown keys are never looked at, and of two bad values
  // the one earlier in the table gives the error.
  for (const Field& f : fields()) {
    auto it = value.find(f.key);
    if (it == value.end()) continue;
    if (Status st = read_field(f, *it, s); !st) return Error{st.error()};
  }
  return s;
}

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

}  // namespace

std::string_view widget_position_name(WidgetPosition p) { return kPositions[static_cast<size_t>(p)]; }
std::optional<WidgetPosition> widget_position_from_name(std::string_view name) {
  auto i = index_of(kPositions, name);
  return i ? std::optional(static_cast<WidgetPosition>(*i)) : std::nullopt;
}
std::string_view meeting_language_name(MeetingLanguage l) { return kLanguages[static_cast<size_t>(l)]; }
std::optional<MeetingLanguage> meeting_language_from_name(std::string_view name) {
  auto i = index_of(kLanguages, name);
  return i ? std::optional(static_cast<MeetingLanguage>(*i)) : std::nullopt;
}

std::string write_notetaker_settings_text(const NotetakerSettings& s) {
  std::string out = "{\n  \"calendar_urls\": ";
  if (s.calendar_urls.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < s.calendar_urls.size(); ++i) {
      out += "    ";
      append_json_string(out, s.calendar_urls[i]);
      out += i + 1 < s.calendar_urls.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  // Each key after the first brings the comma that ends the line before it, so calendar_urls must
  // be written first and without this helper.
  auto key = [&out](const char* k) { out += fmt::format(",\n  \"{}\": ", k); };
  key("popup_enabled");
  append_bool(out, s.popup_enabled);
  key("popup_lead_seconds");
  out += std::to_string(s.popup_lead_seconds);
  key("auto_start");
  append_bool(out, s.auto_start);
  key("widget_position");
  append_json_string(out, widget_position_name(s.widget_position));
  key("widget_offset");
  out += settings::detail::json_number(s.widget_offset);
  key("keep_audio");
  append_bool(out, s.keep_audio);
  key("consent_acknowledged");
  append_bool(out, s.consent_acknowledged);
  key("auto_summary");
  append_bool(out, s.auto_summary);
  key("meeting_language");
  append_json_string(out, meeting_language_name(s.meeting_language));
  key("pause_music");
  append_bool(out, s.pause_music);
  key("menu_bar_meeting");
  append_bool(out, s.menu_bar_meeting);
  key("show_live_panel");
  append_bool(out, s.show_live_panel);
  key("auto_stop");
  append_bool(out, s.auto_stop);
  key("detect_calls");
  append_bool(out, s.detect_calls);
  out += "\n}";
  return out;
}

Result<NotetakerSettings> parse_notetaker_settings(std::string_view text) {
  if (json_text_refused(text, kMaxDepth)) return make_error("not a settings file");
  // A repeated key of the settings object is an error; the reader would keep the last one.
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 is the outermost object, so {"x": {"a": 1, "a": 2}} passes. Unknown keys count as
    // well: two "x" at the top are an error.
    if (event == json::parse_event_t::key && depth == 1 && !repeated) {
      std::string k = parsed.get<std::string>();
      if (!seen.insert(k).second) repeated = k;
    }
    return true;
  };
  json value;
  try {
    // Throws on malformed text and also on anything but whitespace after the first value, which is
    // how a second object is caught.
    value = json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception& e) {
    return make_error(e.what());
  }
  if (repeated) return make_error(fmt::format("duplicate field `{}`", *repeated));
  return from_value(value);
}

NotetakerSettings load_notetaker_settings(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes.ok()) return {};
  auto parsed = parse_notetaker_settings(bytes.value());
  // The default record has consent_acknowledged false, so a file that cannot be read or parsed
  // never counts as consent.
  return parsed.ok() ? parsed.value() : NotetakerSettings{};
}

Status write_notetaker_settings_file(const fs::path& path, const NotetakerSettings& settings) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto bytes = read_file_bytes(path);
    // Something the user put in the file's place (a FIFO, a device, a folder) is theirs: it is
    // neither opened, which could block for ever, nor replaced.
    if (!bytes.ok() && (bytes.error() == kNotRegularFile || bytes.error() == EISDIR))
      return make_error(fmt::format("cannot save {}: {}", path.string(), file_error_text(bytes.error())));
    // The same parser decides as in load_notetaker_settings: a file whose damage would make it
    // load as defaults, one unknown language name included, is moved aside, while a good one is
    // simply replaced.
    if (bytes.ok() && !parse_notetaker_settings(bytes.value()).ok()) {
      fs::path bad = path;
      // += adds to the file name without a separator, giving settings.json.bad; replace_extension
      // would give settings.bad.
      bad += ".bad";
      fs::rename(path, bad, ec);
      // Stops before the write, which would otherwise destroy the only copy of the damaged text.
      if (ec) return make_error(fmt::format("cannot keep the damaged {} aside: {}", path.string(), ec.message()));
    }
  }
  return write_file_atomically(path, write_notetaker_settings_text(settings));
}

nlohmann::ordered_json to_json(const NotetakerSettings& s) {
  // Going through the file's text keeps one definition of keys and values. ordered_json keeps the
  // keys in file order, where plain json would sort them by name.
  return nlohmann::ordered_json::parse(write_notetaker_settings_text(s));
}

Result<NotetakerSettings> notetaker_settings_from_json(const json& value) {
  // The array form that a file may use is refused here, before from_value would accept it.
  if (!value.is_object()) return make_error("expected an object");
  return from_value(value);
}

}  // namespace velto::notetaker
