#include "utils/json_repair.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <system_error>

#include "utils/utf8.h"

namespace velto {
namespace {

enum class Kind { String, Number, Other, End };

struct Token {
  Kind kind;
  size_t begin, end;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits JSON text into strings, numbers and everything else (punctuation, literal names, stray
// bytes), which is all the repair needs to know; white space between tokens is skipped.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  Token next() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
    const size_t begin = i_;
    if (i_ >= s_.size()) return {Kind::End, begin, begin};
    const char c = s_[i_];
    if (c == '"') {
      size_t j = i_ + 1;
      while (j < s_.size() && s_[j] != '"') j += s_[j] == '\\' ? 2 : 1;
      if (j >= s_.size()) {
        // Unterminated: the rest is not a string the reader could take.
        i_ = s_.size();
        return {Kind::Other, begin, i_};
      }
      i_ = j + 1;
      return {Kind::String, begin, i_};
    }
    if (c == '-' || is_digit(c)) {
      size_t j = i_;
      while (j < s_.size() &&
             (is_digit(s_[j]) || s_[j] == '-' || s_[j] == '+' || s_[j] == '.' || s_[j] == 'e' || s_[j] == 'E'))
        ++j;
      i_ = j;
      return {Kind::Number, begin, i_};
    }
    ++i_;
    return {Kind::Other, begin, i_};
  }

  std::string_view text(const Token& t) const { return s_.substr(t.begin, t.end - t.begin); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool number_grammar(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// A number the grammar allows but a double cannot hold. Values too small for a double read as
// zero and are fine; the reader decides, on the rare token the quick check doubts.
bool out_of_range(std::string_view t) {
  if (!number_grammar(t)) return false;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc::result_out_of_range && ptr == t.data() + t.size()) return false;
  return !nlohmann::json::accept(t);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
int escaped_unit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int v = hex_value(s[k]);
    if (v < 0) return -1;
    unit = unit * 16 + v;
  }
  return unit;
}

// A string token (quotes included) with every ill-formed UTF-8 subpart and every escaped
// surrogate without its partner replaced by U+FFFD; `changed` says whether anything was.
std::string repaired_string(std::string_view token, bool& changed) {
  changed = false;
  const std::string_view body = token.substr(1, token.size() - 2);
  std::string out = "\"";
  for (size_t i = 0; i < body.size();) {
    if (body[i] == '\\') {
      const int unit = escaped_unit(body, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = escaped_unit(body, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(body.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          changed = true;
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out += "\\ufffd";
        changed = true;
        i += 6;
      } else {
        const size_t n = std::min<size_t>(unit >= 0 ? 6 : 2, body.size() - i);
        out.append(body.substr(i, n));
        i += n;
      }
      continue;
    }
    const Utf8Step step = utf8_next(body, i);
    if (step.well_formed) {
      out.append(body.substr(i, step.length));
    } else {
      out += kUtf8Replacement;
      changed = true;
    }
    i += step.length;
  }
  out += '"';
  return out;
}

}  // namespace

std::optional<JsonRepair> repair_json_text(std::string_view text, JsonRepairOptions options) {
  JsonRepair repair;
  size_t copied = 0;  // text[0, copied) is in repair.text
  Lexer lexer(text);
  for (Token t = lexer.next(); t.kind != Kind::End; t = lexer.next()) {
    std::optional<std::string> replacement;
    if (t.kind == Kind::Number && options.numbers && out_of_range(lexer.text(t))) {
      replacement = "null";
      ++repair.numbers;
    } else if (t.kind == Kind::String && options.texts) {
      bool changed = false;
      std::string fixed = repaired_string(lexer.text(t), changed);
      if (changed) {
        replacement = std::move(fixed);
        ++repair.texts;
      }
    }
    if (!replacement) continue;
    repair.text.append(text.substr(copied, t.begin - copied));
    repair.text += *replacement;
    copied = t.end;
  }
  if (repair.numbers == 0 && repair.texts == 0) return std::nullopt;
  repair.text.append(text.substr(copied));
  return repair;
}

std::optional<std::string> top_level_number_text(std::string_view text, std::string_view key) {
  Lexer lexer(text);
  Token t = lexer.next();
  if (t.kind != Kind::Other || lexer.text(t) != "{") return std::nullopt;
  std::optional<std::string> found;
  int depth = 1;
  bool expect_name = true;  // at depth 1, the next string is a member name
  bool take_value = false;  // the value after the coming ':' is the member's
  for (t = lexer.next(); t.kind != Kind::End && depth > 0; t = lexer.next()) {
    const std::string_view s = lexer.text(t);
    if (t.kind == Kind::String && depth == 1 && expect_name) {
      const auto name = nlohmann::json::parse(s, nullptr, false);
      take_value = name.is_string() && name.get_ref<const std::string&>() == key;
      expect_name = false;
      continue;
    }
    if (s == ":") continue;
    if (depth == 1 && take_value) {
      found = t.kind == Kind::Number ? std::optional<std::string>(std::string(s)) : std::nullopt;
      take_value = false;
    }
    if (s == "{" || s == "[") {
      ++depth;
    } else if (s == "}" || s == "]") {
      --depth;
    } else if (s == "," && depth == 1) {
      expect_name = true;
    }
  }
  return found;
}

}  // namespace velto
