/*
 * Parses JSON in one forward pass over a borrowed text, with a single cursor that every reading
 * method moves. Callers pull values in the order they expect them, and a stack with one flag per
 * open container tells whether a comma is due. Any mismatch ends in fail(), which throws, so no
 * method returns a partial value. Because the error position is taken from the cursor, several
 * methods move it back to the start of the offending token before failing.
 */
#include "engine_supervisor/json_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "utils/utf8.h"

namespace velto::engine_supervisor {
namespace {

// Objects and arrays may nest this deep; the outermost container is level 1.
constexpr size_t kMaxDepth = 127;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Line and column are worked out by rescanning the text from its start, so successful parsing pays
// nothing for them. Columns count bytes, not characters: a two-byte UTF-8 letter moves the column
// by two. Set pos_ to the place to be blamed before calling.
void JsonReader::fail(const std::string& message) const {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  throw JsonError(fmt::format("{} at line {} column {}", message, line, column));
}

// Phrased to follow "expected " in a message: two names give "`a` or `b`", three give "one of `a`,
// `b`, `c`".
std::string JsonReader::one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

void JsonReader::skip_ws() {
  while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
}

// Skips blanks for good, so afterwards pos_ stands on the returned character. Methods rely on this
// when they save pos_ as a token's start.
char JsonReader::peek() {
  skip_ws();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

void JsonReader::expect_end() {
  skip_ws();
  if (pos_ != text_.size()) fail("trailing characters");
}

// Either consumes the literal or throws, so the result is always true and read_bool can return it
// directly as its value.
bool JsonReader::consume_literal(std::string_view lit) {
  if (text_.substr(pos_, lit.size()) != lit) {
    // Tells a cut-off literal from a wrong one: "tru" at the end of the text is an EOF error,
    // while "trx" is "expected ident".
    if (pos_ + lit.size() > text_.size() && lit.substr(0, text_.size() - pos_) == text_.substr(pos_)) {
      pos_ = text_.size();
      fail("EOF while parsing a value");
    }
    fail("expected ident");
  }
  pos_ += lit.size();
  return true;
}

// The flag is pushed before the check, so 127 open containers pass and the 128th fails. The
// matching pop is in next_key or next_element, when the closing bracket is consumed.
void JsonReader::enter() {
  first_.push_back(true);
  if (first_.size() > kMaxDepth) fail("recursion limit exceeded");
}

bool JsonReader::try_null() {
  if (peek() != 'n') return false;
  consume_literal("null");
  return true;
}

bool JsonReader::read_bool() {
  char c = peek();
  if (c == 't') return consume_literal("true");
  if (c == 'f') {
    consume_literal("false");
    return false;
  }
  invalid_type("a boolean");
}

// Reads exactly four hex digits of either case and leaves the cursor after them; on a bad digit
// the cursor stays on that digit.
uint32_t JsonReader::parse_hex4() {
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    fail("EOF while parsing a string");
  }
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = text_[pos_];
    uint32_t d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else fail("invalid escape");
    v = v * 16 + d;
    ++pos_;
  }
  return v;
}

// Copies the text in runs: plain bytes are only stepped over, and the stretch since run_start is
// appended when a quote or backslash ends it.
std::string JsonReader::read_string() {
  if (peek() != '"') invalid_type("a string");
  ++pos_;
  std::string out;
  size_t run_start = pos_;
  auto flush_run = [&] {
    std::string_view run = text_.substr(run_start, pos_ - run_start);
    // Checking run by run cannot cut a valid character in two, since the bytes of a multi-byte
    // UTF-8 sequence are never a quote or a backslash.
    if (!is_valid_utf8(run)) fail("invalid unicode code point");
    out.append(run);
  };
  while (true) {
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    char c = text_[pos_];
    if (c == '"') {
      flush_run();
      ++pos_;
      return out;
    }
    // The cast matters where char is signed: without it, bytes from 0x80 up would be negative and
    // every non-ASCII character would count as a control character.
    if (static_cast<unsigned char>(c) < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      ++pos_;
      continue;
    }
    // The pending run must be appended before the cursor enters the escape, otherwise the
    // backslash would end up in the output.
    flush_run();
    ++pos_;
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = parse_hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") fail("unexpected end of hex escape");
          pos_ += 2;
          uint32_t lo = parse_hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
          // Joins the ten payload bits of each half: D83D and DE00 give 0x10000 + (0x3D << 10) +
          // 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        // Steps back so that the error names the character after the backslash.
        --pos_;
        fail("invalid escape");
    }
    // The next run starts after the escape, whose decoded form is already in the output.
    run_start = pos_;
  }
}

// Expects the cursor on a digit or minus sign, because it skips no blanks itself. It first walks
// the JSON number grammar, which refuses "01", "1." and "1e", and only then converts. A fraction
// or exponent makes the number a Float even if its value is whole, as with 1.0.
JsonReader::Number JsonReader::read_number() {
  size_t start = pos_;
  bool negative = false;
  if (pos_ < text_.size() && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail("invalid number");
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) fail("invalid number");
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  Number n{};
  n.text = std::string(text_.substr(start, pos_ - start));
  if (!is_float) {
    // The sign is left out so that the magnitude can use all 64 unsigned bits.
    std::string_view digits = text_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
    uint64_t mag = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    (void)p;
    if (ec == std::errc()) {
      if (!negative) {
        n.kind = Number::Unsigned;
        n.u = mag;
        return n;
      }
      // A larger magnitude does not fit int64_t and falls through to the floating-point path, as
      // do unsigned values from 2^64 up.
      if (mag <= uint64_t{1} << 63) {
        n.kind = Number::Signed;
        // 2^63 has no positive int64_t counterpart to negate, so the minimum is assigned directly.
        n.i = mag == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
        // Stores -0 as unsigned zero, so the unsigned readers accept it and the Signed kind always
        // means a value below zero.
        if (mag == 0) {
          n.kind = Number::Unsigned;
          n.u = 0;
        }
        return n;
      }
    }
    // Integers beyond 64 bits are read as floating point.
  }
  double d = 0;
  auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), d);
  (void)p;
  if (ec == std::errc::result_out_of_range && std::fabs(d) > 1) fail("number out of range");
  n.kind = Number::Float;
  n.f = d;
  return n;
}

std::string JsonReader::describe_number(const Number& n) const {
  switch (n.kind) {
    case Number::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Signed: return fmt::format("integer `{}`", n.i);
    case Number::Float: break;
  }
  // Uses the source text instead of the parsed double, so 1.0 is reported as `1.0`.
  return fmt::format("floating point `{}`", n.text);
}

// Reads the value standing here in order to describe it, then moves back to its start so that the
// error points there. If that value is itself malformed, its own syntax error is thrown instead.
// Objects and arrays are named without being read.
void JsonReader::invalid_type(std::string_view expected) {
  size_t at = pos_;
  char c = peek();
  std::string what;
  if (c == '"') {
    what = fmt::format("string \"{}\"", read_string());
  } else if (c == '-' || is_digit(c)) {
    what = describe_number(read_number());
  } else if (c == 't' || c == 'f') {
    what = fmt::format("boolean `{}`", read_bool());
  } else if (c == 'n') {
    consume_literal("null");
    what = "null";
  } else if (c == '{') {
    what = "map";
  } else if (c == '[') {
    what = "sequence";
  } else if (c == '\0') {
    fail("EOF while parsing a value");
  } else {
    fail("expected value");
  }
  pos_ = at;
  skip_ws();
  fail(fmt::format("invalid type: {}, expected {}", what, expected));
}

// Fails with "invalid type" for a fraction or exponent and "invalid value" for an integer out of
// range. For u32, 1.0 is the first case and -1 the second.
template <class T>
T JsonReader::read_integer(std::string_view name, int64_t min, uint64_t max) {
  char c = peek();
  if (c != '-' && !is_digit(c)) invalid_type(name);
  size_t at = pos_;
  Number n = read_number();
  auto bad = [&](std::string_view kind) {
    // By now the number has been consumed, so the cursor goes back to its first character before
    // failing.
    pos_ = at;
    fail(fmt::format("invalid {}: {}, expected {}", kind, describe_number(n), name));
  };
  if (n.kind == Number::Float) bad("type");
  // One bound per kind is enough: unsigned numbers cannot fall below any minimum used here, and
  // signed ones are negative and so cannot exceed a maximum.
  if (n.kind == Number::Unsigned) {
    if (n.u > max) bad("value");
    return static_cast<T>(n.u);
  }
  if (n.i < min) bad("value");
  return static_cast<T>(n.i);
}

int32_t JsonReader::read_i32() {
  return read_integer<int32_t>("i32", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}
int64_t JsonReader::read_i64() {
  return read_integer<int64_t>("i64", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}
uint32_t JsonReader::read_u32() { return read_integer<uint32_t>("u32", 0, std::numeric_limits<uint32_t>::max()); }
uint64_t JsonReader::read_u64() { return read_integer<uint64_t>("u64", 0, std::numeric_limits<uint64_t>::max()); }

// Integers are accepted too, so 7 reads as 7.0f. A null is refused; a caller that allows one has
// to call try_null first.
float JsonReader::read_f32() {
  char c = peek();
  if (c != '-' && !is_digit(c)) invalid_type("f32");
  Number n = read_number();
  switch (n.kind) {
    case Number::Unsigned: return static_cast<float>(n.u);
    case Number::Signed: return static_cast<float>(n.i);
    case Number::Float: break;
  }
  return static_cast<float>(n.f);
}

// Goes through the normal readers, so a skipped value must still be well-formed. The recursion
// cannot run away, since every nested container passes the depth check in enter().
void JsonReader::skip_value() {
  char c = peek();
  switch (c) {
    case '"': read_string(); return;
    case 't': case 'f': read_bool(); return;
    case 'n': consume_literal("null"); return;
    case '{':
      begin_object();
      while (next_key()) skip_value();
      return;
    case '[':
      begin_array();
      while (next_element()) skip_value();
      return;
    case '\0': fail("EOF while parsing a value");
    default:
      if (c == '-' || is_digit(c)) {
        read_number();
        return;
      }
      fail("expected value");
  }
}

void JsonReader::begin_object() {
  if (peek() != '{') invalid_type("a map");
  ++pos_;
  enter();
}

// The caller must read exactly one value between two calls; a value left unread is met where a
// comma is due and fails. Once nothing is returned, the object's flag has been popped, and a
// further call would act on the enclosing container.
std::optional<std::string> JsonReader::next_key() {
  char c = peek();
  if (c == '}') {
    ++pos_;
    first_.pop_back();
    return std::nullopt;
  }
  if (!first_.back()) {
    if (c == '\0') fail("EOF while parsing an object");
    if (c != ',') fail("expected `,` or `}`");
    ++pos_;
    c = peek();
    // The comma has just been consumed, so a brace here means input such as {"a":1,}.
    if (c == '}') fail("trailing comma");
  }
  if (c == '\0') fail("EOF while parsing an object");
  if (c != '"') fail("key must be a string");
  first_.back() = false;
  std::string key = read_string();
  c = peek();
  if (c == '\0') fail("EOF while parsing an object");
  if (c != ':') fail("expected `:`");
  ++pos_;
  return key;
}

void JsonReader::begin_array() {
  if (peek() != '[') invalid_type("a sequence");
  ++pos_;
  enter();
}

// Consumes only the separator and leaves the cursor before the element, which the caller must
// read. It does not check that a value follows: for [,1] it returns true, and the value reader
// then rejects the comma.
bool JsonReader::next_element() {
  char c = peek();
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    if (c == '\0') fail("EOF while parsing a list");
    if (c != ',') fail("expected `,` or `]`");
    ++pos_;
    c = peek();
    if (c == ']') fail("trailing comma");
  }
  if (c == '\0') fail("EOF while parsing a list");
  first_.back() = false;
  return true;
}

// Both "Metal" and {"Metal":null} give the same index. Names are matched exactly, including case.
size_t JsonReader::read_unit_enum(std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& name, size_t at) -> size_t {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    // Moves back to where the name was looked for, since reading it has already taken the cursor
    // past it.
    pos_ = at;
    fail(fmt::format("unknown variant `{}`, expected {}", name, one_of(names)));
  };
  char c = peek();
  if (c == '"') {
    size_t at = pos_;
    return lookup(read_string(), at);
  }
  if (c == '{') {
    begin_object();
    size_t at = pos_;
    auto key = next_key();
    if (!key) fail("invalid type: map, expected string or map");
    size_t index = lookup(*key, at);
    if (!try_null()) invalid_type("unit variant");
    // This call also consumes the closing brace, so it is needed even when there is no second
    // member to refuse.
    if (next_key()) fail("expected value");
    return index;
  }
  invalid_type("variant identifier");
}

}  // namespace velto::engine_supervisor
