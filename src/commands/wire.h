#pragma once
// How values cross the command boundary: the camelCase argument keys, the JSON reader's
// mismatch descriptions, and per-type traits that decode an argument, encode a result and
// describe the type for the bindings.
//
//   Wire<T>::decode(json)   -> Result<T>, the error being the mismatch description
//   Wire<T>::encode(value)  -> ordered_json
//   Wire<T>::describe(reg)  -> TypeExpr (registering named types)
//
// Named types specialise Wire in the module that owns their description.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/type_expr.h"
#include "utils/result.h"

namespace velto::commands {

using ojson = nlohmann::ordered_json;

// `provider_id` -> `providerId`: every underscore followed by a letter or digit is removed and
// that character upper-cased.
std::string camel_case_key(std::string_view snake);

// How a JSON value is named in a mismatch: "string \"x\"", "integer `5`", "floating point
// `1.0`", "boolean `true`", "null", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);
// "invalid type: integer `5`, expected a string".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
// "invalid value: integer `-1`, expected u64".
std::string invalid_value(const nlohmann::json& value, std::string_view expected);
// "unknown variant `hold`, expected one of `toggle`, `push_to_talk`".
std::string unknown_variant(std::string_view got, const std::vector<std::string_view>& variants);

template <class T, class Enable = void>
struct Wire;

template <>
struct Wire<std::string> {
  static Result<std::string> decode(const nlohmann::json& v);
  static ojson encode(const std::string& s) { return s; }
  static TypeExpr describe(TypeRegistry&) { return TypeExpr::of(TypeExpr::Kind::String); }
};

template <>
struct Wire<bool> {
  static Result<bool> decode(const nlohmann::json& v);
  static ojson encode(bool b) { return b; }
  static TypeExpr describe(TypeRegistry&) { return TypeExpr::of(TypeExpr::Kind::Bool); }
};

// Unsigned: a non-negative JSON integer in range. `expected` names the type ("u64").
Result<uint64_t> decode_unsigned(const nlohmann::json& v, uint64_t max, std::string_view expected);
// Signed: a JSON integer in range.
Result<int64_t> decode_signed(const nlohmann::json& v, int64_t min, int64_t max, std::string_view expected);
// Any JSON number.
Result<double> decode_number(const nlohmann::json& v, std::string_view expected);

template <>
struct Wire<uint64_t> {
  static Result<uint64_t> decode(const nlohmann::json& v) { return decode_unsigned(v, UINT64_MAX, "u64"); }
  static ojson encode(uint64_t n) { return n; }
  static TypeExpr describe(TypeRegistry&) { return TypeExpr::of(TypeExpr::Kind::U64); }
};
template <>
struct Wire<uint32_t> {
  static Result<uint32_t> decode(const nlohmann::json& v) {
    auto r = decode_unsigned(v, UINT32_MAX, "u32");
    if (!r.ok()) return std::move(r).take_error();
    return static_cast<uint32_t>(*r);
  }
  static ojson encode(uint32_t n) { return n; }
  static TypeExpr describe(TypeRegistry&) { return TypeExpr::of(TypeExpr::Kind::U32); }
};
template <>
struct Wire<uint16_t> {
  static Result<uint16_t> decode(const nlohmann::json& v) {
    auto r = decode_unsigned(v, UINT16_MAX, "u16");
    if (!r.ok()) return std::move(r).take_error();
    return static_cast<uint16_t>(*r);
  }
  static ojson encode(uint16_t n) { return n; }
  static TypeExpr describe(TypeRegistry&) { return TypeExpr::of(TypeExpr::Kind::U16); }
};
template <>
struct Wire<uint8_t> {
  static Result<uint8_t> decode(const nlohmann::json& v) {
    auto r = decode_unsigned(v, UINT8_MAX, "u8");
    if (!r.ok()) return std::move(r).take_error();
    return static_cast<uint8_t>(*r);
  }
  static ojson encode(uint8_t n) { return n; }
  static TypeExpr describe(TypeRegistry&) { return TypeExpr::of(TypeExpr::Kind::U8); }
};
template <>
struct Wire<int32_t> {
  static Result<int32_t> decode(const nlohmann::json& v) {
    auto r = decode_signed(v, INT32_MIN, INT32_MAX, "i32");
    if (!r.ok()) return std::move(r).take_error();
    return static_cast<int32_t>(*r);
  }
  static ojson encode(int32_t n) { return n; }
  static TypeExpr describe(TypeRegistry&) { return TypeExpr::of(TypeExpr::Kind::I32); }
};
template <>
struct Wire<int64_t> {
  static Result<int64_t> decode(const nlohmann::json& v) { return decode_signed(v, INT64_MIN, INT64_MAX, "i64"); }
  static ojson encode(int64_t n) { return n; }
  static TypeExpr describe(TypeRegistry&) { return TypeExpr::of(TypeExpr::Kind::I64); }
};
template <>
struct Wire<double> {
  static Result<double> decode(const nlohmann::json& v) { return decode_number(v, "f64"); }
  static ojson encode(double d) { return std::isfinite(d) ? ojson(d) : ojson(nullptr); }
  static TypeExpr describe(TypeRegistry&) { return TypeExpr::of(TypeExpr::Kind::F64); }
};
template <>
struct Wire<float> {
  static Result<float> decode(const nlohmann::json& v) {
    auto r = decode_number(v, "f32");
    if (!r.ok()) return std::move(r).take_error();
    return static_cast<float>(*r);
  }
  static ojson encode(float d) { return std::isfinite(d) ? ojson(d) : ojson(nullptr); }
  static TypeExpr describe(TypeRegistry&) { return TypeExpr::of(TypeExpr::Kind::F32); }
};

// The platform word: the same C++ type as u64 here, so it is spelled as a tag.
struct Usize {
  uint64_t value = 0;
};
template <>
struct Wire<Usize> {
  static Result<Usize> decode(const nlohmann::json& v) {
    auto r = decode_unsigned(v, UINT64_MAX, "usize");
    if (!r.ok()) return std::move(r).take_error();
    return Usize{*r};
  }
  static ojson encode(Usize n) { return n.value; }
  static TypeExpr describe(TypeRegistry&) { return TypeExpr::of(TypeExpr::Kind::Usize); }
};

template <class T>
struct Wire<std::optional<T>> {
  static Result<std::optional<T>> decode(const nlohmann::json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Wire<T>::decode(v);
    if (!r.ok()) return std::move(r).take_error();
    return std::optional<T>(std::move(*r));
  }
  static ojson encode(const std::optional<T>& o) { return o ? Wire<T>::encode(*o) : ojson(nullptr); }
  static TypeExpr describe(TypeRegistry& reg) { return TypeExpr::nullable(Wire<T>::describe(reg)); }
};

template <class T>
struct Wire<std::vector<T>> {
  static Result<std::vector<T>> decode(const nlohmann::json& v) {
    if (!v.is_array()) return make_error(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = Wire<T>::decode(e);
      if (!r.ok()) return std::move(r).take_error();
      out.push_back(std::move(*r));
    }
    return out;
  }
  static ojson encode(const std::vector<T>& xs) {
    ojson a = ojson::array();
    for (const auto& x : xs) a.push_back(Wire<T>::encode(x));
    return a;
  }
  static TypeExpr describe(TypeRegistry& reg) { return TypeExpr::list(Wire<T>::describe(reg)); }
};

template <class V>
struct Wire<std::map<std::string, V>> {
  static Result<std::map<std::string, V>> decode(const nlohmann::json& v) {
    if (!v.is_object()) return make_error(invalid_type(v, "a map"));
    std::map<std::string, V> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = Wire<V>::decode(it.value());
      if (!r.ok()) return std::move(r).take_error();
      out.emplace(it.key(), std::move(*r));
    }
    return out;
  }
  static ojson encode(const std::map<std::string, V>& m) {
    ojson o = ojson::object();
    for (const auto& [k, x] : m) o[k] = Wire<V>::encode(x);
    return o;
  }
  static TypeExpr describe(TypeRegistry& reg) {
    return TypeExpr::map(TypeExpr::of(TypeExpr::Kind::String), Wire<V>::describe(reg));
  }
};

// A unit-variant enumeration written as the JSON string of its variant. `Traits` provides
// `static constexpr std::string_view name`, `texts()` (variant strings in order) and
// `from_text`.
template <class E, class Traits>
struct EnumWire {
  static Result<E> decode(const nlohmann::json& v) {
    if (!v.is_string()) return make_error(invalid_type(v, std::string("a ") + std::string(Traits::kName) + " value"));
    const auto& s = v.get_ref<const std::string&>();
    const auto texts = Traits::texts();
    for (size_t i = 0; i < texts.size(); ++i)
      if (texts[i] == s) return Traits::value_at(i);
    return make_error(unknown_variant(s, texts));
  }
  static ojson encode(E e) { return std::string(Traits::texts()[Traits::index_of(e)]); }
};

}  // namespace velto::commands
