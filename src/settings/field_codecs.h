/*
 * Builds the JSON handling of the settings out of small stateless types: scalar codecs are the
 * leaves, the optional, list, map and record codecs wrap them, and VELTO_SETTINGS_FIELDS pairs
 * each AppSettings member with the result. The first error inside a container is passed up
 * unchanged, and containers assign their output only after all their content has decoded, so a
 * failed read leaves the old value in place. The text and log renderings append to the caller's
 * string, which lets nested codecs share one buffer. A derived codec changes a form by hiding a
 * static function, so the change applies only where that codec is named.
 */
#pragma once
// Per-kind readers and writers of the settings fields: each codec decodes one JSON value into a
// field, and renders a field in the value form, the text form and the log form. Internal to the
// settings library.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "settings/app_settings.h"
#include "settings/text_util.h"
#include "utils/result.h"

namespace velto::settings::detail {

using json = nlohmann::json;

// The library keeps signed and unsigned integers apart, and a non-negative number may be held as
// either. The unsigned test comes first so that values from 2^63 up, which do not fit int64_t,
// never reach the signed read.
inline bool is_unsigned(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}
// Call this only after is_unsigned has said no. is_number_integer also holds for unsigned numbers,
// and one of 2^63 or more would turn negative in the int64_t read.
inline bool is_negative_integer(const json& v) { return v.is_number_integer() && v.get<int64_t>() < 0; }

// Nothing is coerced: 0, 1 and "true" are type errors, and `out` keeps its earlier value.
struct BoolCodec {
  static Status decode(const json& v, bool& out) {
    if (!v.is_boolean()) return make_error(invalid_type(v, "a boolean"));
    out = v.get<bool>();
    return {};
  }
  static json value(bool b) { return b; }
  static void text(std::string& o, bool b) { o += b ? "true" : "false"; }
  static void debug(std::string& o, bool b) { o += b ? "true" : "false"; }
};

// Shared by the unsigned widths, with the largest allowed value and the type name for messages as
// template arguments. The name has to be one of the named arrays below, because a string literal
// cannot be a template argument.
template <class T, uint64_t Max, const char* Name>
struct UIntCodec {
  static Status decode(const json& v, T& out) {
    if (is_unsigned(v)) {
      uint64_t u = v.get<uint64_t>();
      // Checked before the cast, which would wrap silently: 70000 for a uint16_t would become 4464
      // instead of an error.
      if (u > Max) return make_error(invalid_value(v, Name));
      out = static_cast<T>(u);
      return {};
    }
    // A negative integer has the right kind but a wrong value, so -1 is reported as an invalid
    // value. Fractions, even 3.0, and non-numbers are reported as an invalid type.
    if (is_negative_integer(v)) return make_error(invalid_value(v, Name));
    return make_error(invalid_type(v, Name));
  }
  // Widened so that the JSON number is held as unsigned for every field width.
  static json value(T x) { return static_cast<uint64_t>(x); }
  static void text(std::string& o, T x) { o += std::to_string(x); }
  static void debug(std::string& o, T x) { o += std::to_string(x); }
};

inline constexpr char kU64[] = "u64";
inline constexpr char kUsize[] = "usize";
inline constexpr char kU32[] = "u32";
inline constexpr char kU16[] = "u16";
using U64Codec = UIntCodec<uint64_t, std::numeric_limits<uint64_t>::max(), kU64>;
using USizeCodec = UIntCodec<std::size_t, std::numeric_limits<std::size_t>::max(), kUsize>;
using U32Codec = UIntCodec<uint32_t, std::numeric_limits<uint32_t>::max(), kU32>;
using U16Codec = UIntCodec<uint16_t, std::numeric_limits<uint16_t>::max(), kU16>;

struct F32Codec {
  static Status decode(const json& v, float& out) {
    // Whole numbers are accepted too, so 1 reads as 1.0.
    if (!v.is_number()) return make_error(invalid_type(v, "f32"));
    // The JSON number is a double and is rounded to the nearest float here. A stored 0.1 therefore
    // comes back from value() as 0.10000000149011612, the exact value of that float.
    out = static_cast<float>(v.get<double>());
    return {};
  }
  // Widened exactly; the store keeps a double.
  static json value(float f) { return std::isfinite(f) ? json(static_cast<double>(f)) : json(nullptr); }
  static void text(std::string& o, float f) { o += json_number(f); }
  static void debug(std::string& o, float f) { o += debug_number(f); }
};

struct F64Codec {
  static Status decode(const json& v, double& out) {
    if (!v.is_number()) return make_error(invalid_type(v, "f64"));
    out = v.get<double>();
    return {};
  }
  // JSON has no NaN or infinity, so those become null.
  static json value(double d) { return std::isfinite(d) ? json(d) : json(nullptr); }
  static void text(std::string& o, double d) { o += json_number(d); }
  static void debug(std::string& o, double d) { o += debug_number(d); }
};

struct StrCodec {
  static Status decode(const json& v, std::string& out) {
    if (!v.is_string()) return make_error(invalid_type(v, "a string"));
    out = v.get<std::string>();
    return {};
  }
  static json value(const std::string& s) { return s; }
  static void text(std::string& o, const std::string& s) { append_json_string(o, s); }
  static void debug(std::string& o, const std::string& s) { append_debug_string(o, s); }
};

// Optional of any codec: null reads as none, none writes null ("None" in the log form).
template <class C, class T>
struct OptCodec {
  // Null is settled here and is not handed to the inner codec, which can therefore stay strict
  // about its own type.
  static Status decode(const json& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    // Decoded into a local first, so an error in the inner codec leaves `out` as it was, whether
    // it held a value or not.
    T x{};
    if (Status s = C::decode(v, x); !s) return s;
    out = std::move(x);
    return {};
  }
  static json value(const std::optional<T>& x) { return x ? C::value(*x) : json(nullptr); }
  static void text(std::string& o, const std::optional<T>& x) {
    if (x) {
      C::text(o, *x);
    } else {
      o += "null";
    }
  }
  // The wrapper stays visible in the log: a channel of 3 appears as Some(3), and an unset one as
  // None.
  static void debug(std::string& o, const std::optional<T>& x) {
    if (!x) {
      o += "None";
      return;
    }
    o += "Some(";
    C::debug(o, *x);
    o += ')';
  }
};

template <class C, class T>
struct ListCodec {
  // The new list replaces the old one as a whole; nothing is merged. If the third of five elements
  // is bad, its error is returned and `out` still holds the earlier list.
  static Status decode(const json& v, std::vector<T>& out) {
    if (!v.is_array()) return make_error(invalid_type(v, "a sequence"));
    std::vector<T> list;
    list.reserve(v.size());
    for (const auto& e : v) {
      T x{};
      if (Status s = C::decode(e, x); !s) return s;
      list.push_back(std::move(x));
    }
    out = std::move(list);
    return {};
  }
  static json value(const std::vector<T>& list) {
    // Starts as an explicit array, since a default json is null and an empty list would otherwise
    // be rendered as null instead of [].
    json a = json::array();
    for (const auto& x : list) a.push_back(C::value(x));
    return a;
  }
  static void text(std::string& o, const std::vector<T>& list) {
    o += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) o += ',';
      C::text(o, list[i]);
    }
    o += ']';
  }
  static void debug(std::string& o, const std::vector<T>& list) {
    o += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) o += ", ";
      C::debug(o, list[i]);
    }
    o += ']';
  }
};

template <class C, class T>
struct MapCodec {
  using Map = std::map<std::string, T>;
  // Like the list, this replaces the whole map, so keys absent from the JSON are gone from `out`
  // afterwards. One bad entry rejects the entire map.
  static Status decode(const json& v, Map& out) {
    if (!v.is_object()) return make_error(invalid_type(v, "a map"));
    Map map;
    for (const auto& [k, e] : v.items()) {
      T x{};
      if (Status s = C::decode(e, x); !s) return s;
      // emplace would keep the first of two equal keys, but the keys of a JSON object are already
      // unique at this point.
      map.emplace(k, std::move(x));
    }
    out = std::move(map);
    return {};
  }
  static json value(const Map& map) {
    // As with lists, an empty map has to give {} and not null.
    json o = json::object();
    for (const auto& [k, x] : map) o[k] = C::value(x);
    return o;
  }
  // std::map iterates in key order, so equal maps give equal text whatever order the entries were
  // added in.
  static void text(std::string& o, const Map& map) {
    o += '{';
    bool first = true;
    for (const auto& [k, x] : map) {
      if (!first) o += ',';
      first = false;
      append_json_string(o, k);
      o += ':';
      C::text(o, x);
    }
    o += '}';
  }
  static void debug(std::string& o, const Map& map) {
    o += '{';
    bool first = true;
    for (const auto& [k, x] : map) {
      if (!first) o += ", ";
      first = false;
      append_debug_string(o, k);
      o += ": ";
      C::debug(o, x);
    }
    o += '}';
  }
};

// The API keys: the value form never carries a key text, the log form only whether it is set.
struct SecretMapCodec : MapCodec<StrCodec, std::string> {
  // Set and unset keys both go out as "", so the receiver learns the ids but not which of them has
  // a key. decode and text are inherited unchanged, and text writes the real strings, so the two
  // renderings are not interchangeable.
  static json value(const SecretMap& map) {
    json o = json::object();
    for (const auto& [k, x] : map) o[k] = "";
    return o;
  }
  static void debug(std::string& o, const SecretMap& map) {
    // The masked copy is made first and only then passed to the plain map rendering, so that code
    // does not see a key. An empty entry stays "" and can be told from a set one.
    std::map<std::string, std::string> shown;
    for (const auto& [k, x] : map) shown.emplace(k, x.empty() ? "" : "[REDACTED]");
    MapCodec<StrCodec, std::string>::debug(o, shown);
  }
};

// Builds the tail of the error message from the accepted table, not from texts, so the extra
// overlay text "none" is listed as well. Two entries give `silero` or `earshot`, and three or more
// give a list such as one of `auto`, `cpu`, `gpu`.
template <class E>
std::string expected_variants() {
  const auto& acc = EnumTraits<E>::accepted;
  std::string out;
  if (acc.size() == 1) return fmt::format("`{}`", acc[0].text);
  if (acc.size() == 2) return fmt::format("`{}` or `{}`", acc[0].text, acc[1].text);
  out = "one of ";
  for (size_t i = 0; i < acc.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", acc[i].text);
  }
  return out;
}

template <class E>
std::string unknown_variant(std::string_view text) {
  return fmt::format("unknown variant `{}`, expected {}", text, expected_variants<E>());
}

// A value name as a string, or an object whose only member is a value name with a null value.
template <class E>
struct EnumCodec {
  // Both "toggle" and {"toggle": null} read as Toggle. Matching is exact, so "Toggle" is an
  // unknown variant.
  static Status decode(const json& v, E& out) {
    if (v.is_string()) {
      const auto& text = v.get_ref<const std::string&>();
      auto e = from_text<E>(text);
      if (!e) return make_error(unknown_variant<E>(text));
      out = *e;
      return {};
    }
    if (v.is_object()) {
      // An empty object names no value and one with two members is ambiguous, so both are refused
      // before begin() is used.
      if (v.size() != 1) return make_error(invalid_value(v, "map with a single key"));
      auto member = v.begin();
      const std::string& name = member.key();
      const json& unit = member.value();
      // The name is looked up before its content is judged: {"foo": 1} is reported as an unknown
      // variant, and {"toggle": 1} as a wrong type for the unit.
      auto e = from_text<E>(name);
      if (!e) return make_error(unknown_variant<E>(name));
      if (!unit.is_null()) return make_error(invalid_type(unit, "unit"));
      out = *e;
      return {};
    }
    return make_error(invalid_type(v, "string or map"));
  }
  static json value(E e) { return std::string(to_text(e)); }
  static void text(std::string& o, E e) { append_json_string(o, to_text(e)); }
  static void debug(std::string& o, E e) { o += debug_name(e); }
};

// Log level: a case-insensitive name, or 1 (trace) .. 5 (error).
struct LogLevelCodec : EnumCodec<LogLevel> {
  // Hides the inherited decode, so the object form of EnumCodec is not taken here. Writing is
  // inherited, so a level read from a number is written back as its name: 3 becomes "info".
  static Status decode(const json& v, LogLevel& out) {
    if (v.is_string()) {
      const auto& text = v.get_ref<const std::string&>();
      // Only this copy is lower-cased. The error below quotes the text as it was given, so
      // "Verbose" keeps its capital in the message.
      std::string lower = text;
      // No non-ASCII character lower-cases to a letter of the five names, so ASCII suffices.
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      auto e = from_text<LogLevel>(lower);
      if (!e) return make_error(unknown_variant<LogLevel>(text));
      out = *e;
      return {};
    }
    if (is_unsigned(v)) {
      uint64_t n = v.get<uint64_t>();
      // Zero has to be refused as well, since n - 1 would wrap to a huge number. For n = 5 the
      // cast gives 4, the last enumerator.
      if (n < 1 || n > 5) return make_error(invalid_value(v, "1-5"));
      out = static_cast<LogLevel>(n - 1);
      return {};
    }
    // Negative numbers and fractions also end up here and are reported as a wrong type, while 0
    // and 6 are reported as wrong values.
    return make_error(invalid_type(v, "a string or integer representing log level"));
  }
};

// A stable device selector; numbers are device indices of earlier versions and read as none.
struct GpuDeviceCodec : OptCodec<StrCodec, std::string> {
  // Any number clears the selector and counts as success, so an old index does not make the field
  // fail. Other kinds get one fixed message in place of the inner codec's type error.
  static Status decode(const json& v, std::optional<std::string>& out) {
    if (v.is_null() || v.is_number()) {
      out.reset();
      return {};
    }
    if (v.is_string()) {
      out = v.get<std::string>();
      return {};
    }
    return make_error("transcribe GPU device must be a string, integer, or null");
  }
};

// Nested records: an object by key (unknown keys skipped, required fields checked in order) or
// an array by position.
template <class R>
struct RecordField {
  // Describes one member of a record R. Plain function pointers hide the member's type, so fields
  // of different types fit in one array and RecordCodec can loop over them.
  std::string_view name;
  bool required;
  Status (*decode)(const json&, R&);
  json (*value)(const R&);
  void (*text)(std::string&, const R&);
  void (*debug)(std::string&, const R&);
};

// The JSON key is the member's own name, taken by #field, so renaming a member also changes the
// stored key. The lambdas capture nothing, which is what lets them convert to function pointers. A
// codec with a comma in its template arguments must go in through an alias such as OptStrCodec,
// because the preprocessor would split it into two arguments.
#define VELTO_RECORD_FIELD(R, field, codec, req)                                  \
  RecordField<R> {                                                                \
    #field, req, [](const json& v, R& r) { return codec::decode(v, r.field); },  \
        [](const R& r) { return codec::value(r.field); },                         \
        [](std::string& o, const R& r) { codec::text(o, r.field); },              \
        [](std::string& o, const R& r) { codec::debug(o, r.field); }              \
  }

// Declared without a body, so using RecordCodec with a type that has no table fails to compile.
template <class R>
struct RecordTraits;

// All five fields are required, so a binding that lacks one is an error, and MapCodec then refuses
// the whole set of bindings. The table order is also the order of the array form and of the
// output.
template <>
struct RecordTraits<ShortcutBinding> {
  static constexpr std::string_view name = "ShortcutBinding";
  static inline const std::array<RecordField<ShortcutBinding>, 5> fields = {
      VELTO_RECORD_FIELD(ShortcutBinding, id, StrCodec, true),
      VELTO_RECORD_FIELD(ShortcutBinding, name, StrCodec, true),
      VELTO_RECORD_FIELD(ShortcutBinding, description, StrCodec, true),
      VELTO_RECORD_FIELD(ShortcutBinding, default_binding, StrCodec, true),
      VELTO_RECORD_FIELD(ShortcutBinding, current_binding, StrCodec, true)};
};
template <>
struct RecordTraits<WordReplacement> {
  static constexpr std::string_view name = "WordReplacement";
  static inline const std::array<RecordField<WordReplacement>, 2> fields = {
      VELTO_RECORD_FIELD(WordReplacement, from, StrCodec, true),
      VELTO_RECORD_FIELD(WordReplacement, to, StrCodec, true)};
};
template <>
struct RecordTraits<Snippet> {
  static constexpr std::string_view name = "Snippet";
  static inline const std::array<RecordField<Snippet>, 2> fields = {
      VELTO_RECORD_FIELD(Snippet, trigger, StrCodec, true),
      VELTO_RECORD_FIELD(Snippet, expansion, StrCodec, true)};
};
using OptStrCodec = OptCodec<StrCodec, std::string>;
// The three optional fields come after the required ones, which the array form depends on: it
// stops at the first absent optional field without looking at those behind it.
template <>
struct RecordTraits<PostProcessProvider> {
  static constexpr std::string_view name = "PostProcessProvider";
  static inline const std::array<RecordField<PostProcessProvider>, 6> fields = {
      VELTO_RECORD_FIELD(PostProcessProvider, id, StrCodec, true),
      VELTO_RECORD_FIELD(PostProcessProvider, label, StrCodec, true),
      VELTO_RECORD_FIELD(PostProcessProvider, base_url, StrCodec, true),
      VELTO_RECORD_FIELD(PostProcessProvider, allow_base_url_edit, BoolCodec, false),
      VELTO_RECORD_FIELD(PostProcessProvider, models_endpoint, OptStrCodec, false),
      VELTO_RECORD_FIELD(PostProcessProvider, supports_structured_output, BoolCodec, false)};
};
template <>
struct RecordTraits<LLMPrompt> {
  static constexpr std::string_view name = "LLMPrompt";
  static inline const std::array<RecordField<LLMPrompt>, 3> fields = {
      VELTO_RECORD_FIELD(LLMPrompt, id, StrCodec, true), VELTO_RECORD_FIELD(LLMPrompt, name, StrCodec, true),
      VELTO_RECORD_FIELD(LLMPrompt, prompt, StrCodec, true)};
};
#undef VELTO_RECORD_FIELD

template <class R>
struct RecordCodec {
  static Status decode(const json& v, R& out) {
    const auto& fields = RecordTraits<R>::fields;
    constexpr auto name = RecordTraits<R>::name;
    // Begins with the record's own member defaults, which is what an absent optional field ends up
    // with.
    R r{};
    if (v.is_object()) {
      // Marks which table entries were present. Its size comes from the type of the table, so it
      // follows when a field is added.
      std::array<bool, std::tuple_size_v<std::decay_t<decltype(fields)>>> seen{};
      // Members arrive in the JSON object's iteration order, not the table's, and that order
      // decides which of several bad fields is reported. An unknown key matches no entry and is
      // passed over.
      for (const auto& [k, e] : v.items()) {
        for (size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].name != k) continue;
          if (Status s = fields[i].decode(e, r); !s) return s;
          seen[i] = true;
        }
      }
      // Runs after all members have been read, in table order, so {} for a Snippet reports
      // "trigger" and not "expansion".
      for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i]) return make_error(missing_field(fields[i].name));
      out = std::move(r);
      return {};
    }
    if (v.is_array()) {
      // The element's position picks the field. A provider given as three strings is complete and
      // keeps the defaults for the other three fields; with two strings it fails, reporting length
      // 2 against a struct with 6 elements.
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i >= v.size()) {
          if (fields[i].required)
            return make_error(invalid_length(v.size(), fmt::format("struct {} with {} elements", name, fields.size())));
          break;
        }
        if (Status s = fields[i].decode(v[i], r); !s) return s;
      }
      // Checked last, so a wrong type in one of the known positions is reported before the surplus
      // length.
      if (v.size() > fields.size()) return make_error(invalid_length(v.size(), "fewer elements in array"));
      out = std::move(r);
      return {};
    }
    return make_error(invalid_type(v, fmt::format("struct {}", name)));
  }
  static json value(const R& r) {
    json o = json::object();
    // Writes all fields, optional ones included, so the object form can be read back without
    // relying on defaults.
    for (const auto& f : RecordTraits<R>::fields) o[std::string(f.name)] = f.value(r);
    return o;
  }
  static void text(std::string& o, const R& r) {
    o += '{';
    bool first = true;
    for (const auto& f : RecordTraits<R>::fields) {
      if (!first) o += ',';
      first = false;
      append_json_string(o, f.name);
      o += ':';
      f.text(o, r);
    }
    o += '}';
  }
  // Gives the form WordReplacement { from: ..., to: ... }, with the type name taken from the
  // traits.
  static void debug(std::string& o, const R& r) {
    o += RecordTraits<R>::name;
    o += " { ";
    bool first = true;
    for (const auto& f : RecordTraits<R>::fields) {
      if (!first) o += ", ";
      first = false;
      o += f.name;
      o += ": ";
      f.debug(o, r);
    }
    o += " }";
  }
};

using StrListCodec = ListCodec<StrCodec, std::string>;
using OptStrListCodec = OptCodec<StrListCodec, std::vector<std::string>>;
using OptU16Codec = OptCodec<U16Codec, uint16_t>;
using StrMapCodec = MapCodec<StrCodec, std::string>;
using BindingsCodec = MapCodec<RecordCodec<ShortcutBinding>, ShortcutBinding>;
using WordReplacementsCodec = ListCodec<RecordCodec<WordReplacement>, WordReplacement>;
using SnippetsCodec = ListCodec<RecordCodec<Snippet>, Snippet>;
using ProvidersCodec = ListCodec<RecordCodec<PostProcessProvider>, PostProcessProvider>;
using PromptsCodec = ListCodec<RecordCodec<LLMPrompt>, LLMPrompt>;

// A list of the user's own texts (custom words, snippets, prompts): stored and sent whole, but
// only counted in the log form, so a debug log never holds what the user wrote.
template <class C>
struct CountedInLogCodec : C {
  // Hides the debug function of C, while decode, value and text stay inherited. The elements are
  // not touched, only counted: the results read [0 items], [1 item] and [2 items].
  template <class T>
  static void debug(std::string& o, const std::vector<T>& list) {
    o += '[';
    o += std::to_string(list.size());
    o += list.size() == 1 ? " item]" : " items]";
  }
  // Needed for the optional filler word list. The wrapper has to go around the optional codec,
  // because OptCodec's own debug would call the plain list codec and print the words. Two words
  // give Some([2 items]).
  template <class T>
  static void debug(std::string& o, const std::optional<std::vector<T>>& list) {
    if (!list) {
      o += "None";
      return;
    }
    o += "Some(";
    debug(o, *list);
    o += ')';
  }
};

using LoggedAsCountStrListCodec = CountedInLogCodec<StrListCodec>;
using LoggedAsCountWordReplacementsCodec = CountedInLogCodec<WordReplacementsCodec>;
using LoggedAsCountSnippetsCodec = CountedInLogCodec<SnippetsCodec>;
using LoggedAsCountPromptsCodec = CountedInLogCodec<PromptsCodec>;
using LoggedAsCountOptStrListCodec = CountedInLogCodec<OptStrListCodec>;

// Every field of AppSettings in declaration order: X(name, codec, collection).
#define VELTO_SETTINGS_FIELDS(X)                                                 \
  X(settings_schema_version, U32Codec, false)                                    \
  X(bindings, BindingsCodec, true)                                               \
  X(shortcut_activation, EnumCodec<ShortcutActivation>, false)                   \
  X(hold_threshold_ms, U64Codec, false)                                          \
  X(audio_feedback, BoolCodec, false)                                            \
  X(audio_feedback_volume, F32Codec, false)                                      \
  X(sound_theme, EnumCodec<SoundTheme>, false)                                   \
  X(start_hidden, BoolCodec, false)                                              \
  X(autostart_enabled, BoolCodec, false)                                         \
  X(update_checks_enabled, BoolCodec, false)                                     \
  X(show_whats_new_on_update, BoolCodec, false)                                  \
  X(whats_new_last_seen_version, StrCodec, false)                                \
  X(selected_model, StrCodec, false)                                             \
  X(onboarding_completed, BoolCodec, false)                                      \
  X(always_on_microphone, BoolCodec, false)                                      \
  X(selected_microphone, OptStrCodec, false)                                     \
  X(selected_channel, OptU16Codec, false)                                        \
  X(clamshell_microphone, OptStrCodec, false)                                    \
  X(selected_output_device, OptStrCodec, false)                                  \
  X(translate_to_english, BoolCodec, false)                                      \
  X(selected_language, StrCodec, false)                                          \
  X(overlay_position, EnumCodec<OverlayPosition>, false)                         \
  X(overlay_offset, F64Codec, false)                                             \
  X(debug_mode, BoolCodec, false)                                                \
  X(log_level, LogLevelCodec, false)                                             \
  X(custom_words, LoggedAsCountStrListCodec, true)                                         \
  X(word_replacements, LoggedAsCountWordReplacementsCodec, true)                              \
  X(snippets, LoggedAsCountSnippetsCodec, true)                                           \
  X(model_unload_timeout, EnumCodec<ModelUnloadTimeout>, false)                  \
  X(word_correction_threshold, F64Codec, false)                                  \
  X(history_limit, USizeCodec, false)                                            \
  X(recording_retention_period, EnumCodec<RecordingRetentionPeriod>, false)      \
  X(paste_method, EnumCodec<PasteMethod>, false)                                 \
  X(clipboard_handling, EnumCodec<ClipboardHandling>, false)                     \
  X(auto_submit, BoolCodec, false)                                               \
  X(auto_submit_key, EnumCodec<AutoSubmitKey>, false)                            \
  X(post_process_enabled, BoolCodec, false)                                      \
  X(post_process_provider_id, StrCodec, false)                                   \
  X(post_process_providers, ProvidersCodec, true)                                \
  X(post_process_api_keys, SecretMapCodec, true)                                 \
  X(post_process_models, StrMapCodec, true)                                      \
  X(post_process_prompts, LoggedAsCountPromptsCodec, true)                                    \
  X(post_process_selected_prompt_id, OptStrCodec, false)                         \
  X(mute_while_recording, BoolCodec, false)                                      \
  X(append_trailing_space, BoolCodec, false)                                     \
  X(app_language, StrCodec, false)                                               \
  X(theme, EnumCodec<Theme>, false)                                              \
  X(experimental_enabled, BoolCodec, false)                                      \
  X(lazy_stream_close, BoolCodec, false)                                         \
  X(keyboard_implementation, EnumCodec<KeyboardImplementation>, false)           \
  X(show_tray_icon, BoolCodec, false)                                            \
  X(paste_delay_ms, U64Codec, false)                                             \
  X(paste_delay_after_ms, U64Codec, false)                                       \
  X(reliable_paste, BoolCodec, false)                                            \
  X(typing_tool, EnumCodec<TypingTool>, false)                                   \
  X(external_script_path, OptStrCodec, false)                                    \
  X(filler_word_removal_enabled, BoolCodec, false)                               \
  X(custom_filler_words, LoggedAsCountOptStrListCodec, true)                                  \
  X(chinese_script, EnumCodec<ChineseScript>, false)                             \
  X(transcribe_accelerator, EnumCodec<TranscribeAcceleratorSetting>, false)      \
  X(ort_accelerator, EnumCodec<OrtAcceleratorSetting>, false)                    \
  X(transcribe_gpu_device, GpuDeviceCodec, false)                                \
  X(extra_recording_buffer_ms, U64Codec, false)                                  \
  X(vad_enabled, BoolCodec, false)                                               \
  X(vad_backend, EnumCodec<VadBackend>, false)                                   \
  X(overlay_style, EnumCodec<OverlayStyle>, false)

}  // namespace velto::settings::detail
