#pragma once
// A strict pull reader for the worker protocol's JSON: one pass, no document tree, and errors
// worded the way the protocol's peers expect ("missing field `x` at line 1 column 9").
//
// Decoders built on it throw JsonError; the public decode functions catch it and return the
// text. Positions are 1-based and name the character where the problem was found.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velto::engine_supervisor {

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The next non-blank character, or 0 at the end of the text.
  char peek();
  // Fails with "trailing characters" unless only blanks remain.
  void expect_end();

  // Primitive values. Each fails with an invalid-type error naming what stood there instead.
  bool read_bool();
  std::string read_string();
  int32_t read_i32();
  int64_t read_i64();
  uint32_t read_u32();
  uint64_t read_u64();
  float read_f32();
  // True and consumed when the next value is the literal null.
  bool try_null();
  // Skips one complete value of any kind.
  void skip_value();

  // Objects: begin_object consumes '{'; next_key returns each key (consuming its colon) and
  // nothing at the closing brace, which it consumes.
  void begin_object();
  std::optional<std::string> next_key();
  // Arrays: begin_array consumes '['; next_element returns false at the closing bracket.
  void begin_array();
  bool next_element();

  // An enumeration value without payload: its name as a string, or an object whose single
  // member has the name as key and null as value. Returns the index of the name.
  size_t read_unit_enum(std::span<const std::string_view> names);

  // Fails with "{message} at line {} column {}".
  [[noreturn]] void fail(const std::string& message) const;
  // Fails with "invalid type: {what stands here}, expected {expected}".
  [[noreturn]] void invalid_type(std::string_view expected);

  static std::string one_of(std::span<const std::string_view> names);

 private:
  struct Number {
    enum Kind { Unsigned, Signed, Float } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
    std::string text;
  };

  void skip_ws();
  bool consume_literal(std::string_view lit);
  Number read_number();
  std::string describe_number(const Number& n) const;
  template <class T>
  T read_integer(std::string_view name, int64_t min, uint64_t max);
  void enter();
  uint32_t parse_hex4();

  std::string_view text_;
  size_t pos_ = 0;
  // Per open container: true until its first member has been read.
  std::vector<bool> first_;
};

}  // namespace velto::engine_supervisor
