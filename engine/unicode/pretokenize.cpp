/*
 * Cuts a text into words in three stages: split_with decodes it to code points, split_offsets
 * walks them with a rule that maps a start position to an end position, and build_words turns the
 * ranges between ends back into strings. A rule looks only at code points from its start position
 * on, so the order of tests inside it decides which word wins. The functions at the bottom that
 * take code points run the same rules without decoding or building strings.
 */
#include "engine/unicode/pretokenize.h"

#include "engine/unicode/unicode.h"

namespace transcribe::unicode {
namespace {

constexpr uint32_t kCR = 0x0D;
constexpr uint32_t kLF = 0x0A;
constexpr uint32_t kSpace = 0x20;

// Code points of one text with bounds-checked access: positions outside 0..n-1 hold no
// character and no flags.
class Cursor {
 public:
  // Borrows the array without copying it, so the code points must outlive the cursor. With n equal
  // to 0 the pointer is never read.
  Cursor(const uint32_t* cps, std::size_t n) : cps_(cps), n_(n) {}

  std::size_t size() const { return n_; }
  bool has(std::size_t i) const { return i < n_; }
  // The value past the end lies above anything the UTF-8 decoder can yield, so comparisons with a
  // character simply fail there and rules may look ahead without a bounds check.
  uint32_t cp(std::size_t i) const { return i < n_ ? cps_[i] : 0xFFFFFFFFu; }
  uint16_t flags(std::size_t i) const { return i < n_ ? codepoint_flags(cps_[i]) : 0; }

  bool letter(std::size_t i) const { return flags(i) & kLetter; }
  bool number(std::size_t i) const { return flags(i) & kNumber; }
  bool whitespace(std::size_t i) const { return flags(i) & kWhitespace; }
  bool newline(std::size_t i) const { return cp(i) == kCR || cp(i) == kLF; }
  bool space(std::size_t i) const { return cp(i) == kSpace; }
  // Neither whitespace, letter nor number, but some category.
  bool other(std::size_t i) const {
    // Marks, controls and unassigned code points count as other too. A value above U+10FFFF has no
    // category bit and does not, so the rules need a fallback that still advances.
    const uint16_t f = flags(i);
    return (f & kCategoryMask) && !(f & (kWhitespace | kLetter | kNumber));
  }

 private:
  const uint32_t* cps_;
  std::size_t n_;
};

uint32_t ascii_lower(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Shared whitespace rule of qwen2, granite and tekken.
std::size_t rule_whitespace(const Cursor& t, std::size_t i) {
  std::size_t j = i;
  std::size_t after_newline = 0;
  while (t.has(j) && t.whitespace(j)) {
    if (t.newline(j)) after_newline = j + 1;
    ++j;
  }
  // A run holding a line break ends after its last CR or LF, and the blanks behind it start the
  // next word: "\n  x" gives "\n", " ", " x". Zero can mean "none" because a recorded position is
  // at least 1.
  if (after_newline) return after_newline;
  const std::size_t w = j - i;
  if (w == 0) return i + 1;
  // Leaves the last blank to lead the following word: in "a   b" the run starts at 1 with w = 3,
  // so the word ends at 3 and " b" follows.
  if (w >= 2 && t.has(j)) return i + w - 1;
  return j;
}

// Contractions with ASCII case folded ('s 't 'm 'd 're 've 'll); 0 when none.
std::size_t folded_contraction(const Cursor& t, std::size_t i) {
  if (t.cp(i) != '\'' || !t.has(i + 1)) return 0;
  const uint32_t x = ascii_lower(t.cp(i + 1));
  if (x == 's' || x == 't' || x == 'm' || x == 'd') return i + 2;
  if (!t.has(i + 2)) return 0;
  const uint32_t y = ascii_lower(t.cp(i + 2));
  if (((x == 'r' || x == 'v') && y == 'e') || (x == 'l' && y == 'l')) return i + 3;
  return 0;
}

// qwen2 and granite differ only in number grouping and in what follows an other-run.
std::size_t qwen_like_word(const Cursor& t, std::size_t i, bool group_numbers, bool take_newlines) {
  const bool c_newline = t.newline(i);
  if (!c_newline) {
    // Must come before the letter rule, which would take the apostrophe and all letters after it:
    // "'sup" gives "'s" and "up", not one word.
    if (std::size_t end = folded_contraction(t, i)) return end;
    if (!t.number(i)) {
      // One leading character of any kind except a digit, CR or LF joins the letters after it,
      // which is how " world" keeps its space. If i is itself a letter, it is just the first of
      // the run.
      if (t.has(i + 1) && (t.letter(i) || t.letter(i + 1))) {
        std::size_t j = i + 1;
        while (t.has(j) && t.letter(j)) ++j;
        return j;
      }
      if (!t.has(i + 1) && t.letter(i)) return i + 1;
    } else {
      if (!group_numbers) return i + 1;
      std::size_t j = i + 1;
      while (j < i + 3 && t.has(j) && t.number(j)) ++j;
      return j;
    }
  }
  const bool c_space = t.space(i);
  // A space is judged by the character after it, so " ..." becomes one word, while a space before
  // a digit or more whitespace falls through to the whitespace rule.
  const uint16_t g = c_space ? t.flags(i + 1) : t.flags(i);
  if (c_space && !t.has(i + 1)) return i + 1;
  const uint16_t c_flags = t.flags(i);
  if (!(g & (kLetter | kNumber | kWhitespace)) && (c_flags & kCategoryMask & ~kNumber)) {
    std::size_t j = c_space ? i + 1 : i;
    while (t.has(j) && t.other(j)) ++j;
    if (take_newlines)
      while (t.has(j) && t.newline(j)) ++j;
    return j;
  }
  return rule_whitespace(t, i);
}

// Only ASCII a-z is excluded, so a non-ASCII letter or a mark passes both this test and
// tekken_lower, whatever its real case.
bool tekken_upper(const Cursor& t, std::size_t i) {
  const uint16_t f = t.flags(i);
  const uint32_t c = t.cp(i);
  return (f & (kLetter | kMark)) && !(c >= 'a' && c <= 'z');
}

bool tekken_lower(const Cursor& t, std::size_t i) {
  const uint16_t f = t.flags(i);
  const uint32_t c = t.cp(i);
  return (f & (kLetter | kMark)) && !(c >= 'A' && c <= 'Z');
}

// Matches as many upper characters as possible, then at least one lower. In "ÉCOLE" the upper run
// reaches the end with no lower after it, so the loop steps back to É, which counts as both, and
// the match ends at 1.
std::size_t case_tail(const Cursor& t, std::size_t p) {
  std::size_t j = p;
  while (t.has(j) && tekken_upper(t, j)) ++j;
  if (t.has(j) && tekken_lower(t, j)) {
    while (t.has(j) && tekken_lower(t, j)) ++j;
    return j;
  }
  // Give back upper characters until one that also counts as lower closes the match.
  for (std::size_t k = j; k > p; --k)
    if (tekken_lower(t, k - 1)) return k;
  return 0;
}

// The counterpart of case_tail for words without a closing lower character: it needs at least one
// upper and takes whatever lowers follow. "COLE" matches here after case_tail has returned 0.
std::size_t case_head(const Cursor& t, std::size_t p) {
  if (!t.has(p) || !tekken_upper(t, p)) return 0;
  std::size_t j = p;
  while (t.has(j) && tekken_upper(t, j)) ++j;
  while (t.has(j) && tekken_lower(t, j)) ++j;
  return j;
}

std::size_t tekken_word(const Cursor& t, std::size_t i) {
  const bool may_lead = t.has(i) && !t.newline(i) && !t.letter(i) && !t.number(i);
  std::size_t end = 0;
  // The order matters: the tail pattern is tried with and without a leading character before the
  // head pattern gets a turn. For "'M" both tail attempts fail and the head pattern at i + 1
  // yields the whole "'M".
  if (may_lead) end = case_tail(t, i + 1);
  if (!end) end = case_tail(t, i);
  if (!end && may_lead) end = case_head(t, i + 1);
  if (!end) end = case_head(t, i);
  if (end) return end;

  if (t.number(i)) return i + 1;

  const auto plain = [&](std::size_t k) {
    return t.has(k) && !t.whitespace(k) && !t.letter(k) && !t.number(k);
  };
  std::size_t s = (t.space(i) && plain(i + 1)) ? i + 1 : i;
  // A slash is itself plain, so the second loop meets one only after a line break: "!!\n/x" gives
  // "!!\n/" and "x".
  if (plain(s)) {
    while (plain(s)) ++s;
    while (t.has(s) && (t.newline(s) || t.cp(s) == '/')) ++s;
    return s;
  }
  return rule_whitespace(t, i);
}

std::size_t gpt2_word(const Cursor& t, std::size_t i) {
  const uint32_t c = t.cp(i);
  if (c == '\'') {
    // Contractions are case-sensitive here, unlike in folded_contraction: "'M" falls through and
    // the apostrophe becomes a word of its own.
    const uint32_t x = t.cp(i + 1);
    if (x == 's' || x == 't' || x == 'm' || x == 'd') return i + 2;
    const uint32_t y = t.cp(i + 2);
    if (((x == 'r' || x == 'v') && y == 'e') || (x == 'l' && y == 'l')) return i + 3;
  }
  // Only U+0020 can lead a word; a tab or line break before letters stays separate.
  const std::size_t d = (c == kSpace) ? i + 1 : i;
  if (t.has(d)) {
    std::size_t j = d;
    if (t.letter(d)) {
      while (t.has(j) && t.letter(j)) ++j;
      return j;
    }
    if (t.number(d)) {
      while (t.has(j) && t.number(j)) ++j;
      return j;
    }
    if (t.other(d)) {
      while (t.has(j) && t.other(j)) ++j;
      return j;
    }
  }
  if (t.whitespace(i)) {
    std::size_t j = i;
    while (t.has(j) && t.whitespace(j)) ++j;
    // Whitespace that reaches the end of the text stays together, so "a  " ends in the single word
    // "  ".
    if (j == t.size()) return j;
    // Before other text every whitespace character but the last is a word of its own.
    return i + 1;
  }
  return i + 1;
}

// Collects strictly increasing end offsets, the start of each word being the end of the one
// before. The rule must not return an end past t.size(), since build_words indexes the code points
// with it.
template <typename Rule>
std::vector<std::size_t> split_offsets(const Cursor& t, Rule rule) {
  std::vector<std::size_t> ends;
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t end = rule(t, i);
    if (end <= i) end = i + 1;  // every rule advances; guard against a slip all the same
    if (ends.empty() || end > ends.back()) ends.push_back(end);
    i = end;
  }
  return ends;
}

std::vector<std::string> build_words(const std::vector<uint32_t>& cps, const std::vector<std::size_t>& ends,
                                     bool byte_level) {
  std::vector<std::string> words;
  words.reserve(ends.size());
  std::size_t start = 0;
  for (std::size_t end : ends) {
    std::string word;
    for (std::size_t k = start; k < end; ++k) {
      // Throws for a value above U+10FFFF, which the decoder lets through in four-byte forms;
      // splitting itself does not reject such a value.
      const std::string utf8 = utf8_from_codepoint(cps[k]);
      if (!byte_level) {
        word += utf8;
        continue;
      }
      for (char b : utf8) word += byte_to_utf8(static_cast<uint8_t>(b));
    }
    words.push_back(std::move(word));
    start = end;
  }
  return words;
}

template <typename Rule>
std::vector<std::string> split_with(std::string_view text, Rule rule, bool byte_level) {
  const std::vector<uint32_t> cps = utf8_to_codepoints(text);
  // The cursor points into cps, which therefore has to stay alive and unchanged until the words
  // are built.
  const Cursor t(cps.data(), cps.size());
  return build_words(cps, split_offsets(t, rule), byte_level);
}

}  // namespace

// Digits stand alone and line breaks after punctuation join it: "!!\n" is one word.
std::vector<std::string> split_qwen2(std::string_view text) {
  return split_with(
      text, [](const Cursor& t, std::size_t i) { return qwen_like_word(t, i, false, true); }, true);
}

// Digits go in groups of up to three from the left, so "12345" gives "123" and "45", and line
// breaks after punctuation form their own word.
std::vector<std::string> split_granite(std::string_view text) {
  return split_with(
      text, [](const Cursor& t, std::size_t i) { return qwen_like_word(t, i, true, false); }, true);
}

std::vector<std::string> split_tekken(std::string_view text) { return split_with(text, tekken_word, true); }

std::vector<std::string> split_gpt2(std::string_view text) { return split_with(text, gpt2_word, true); }

std::vector<std::string> split_raw_gpt2(std::string_view text) { return split_with(text, gpt2_word, false); }

std::vector<std::size_t> gpt2_split_offsets(const uint32_t* cps, std::size_t n) {
  return split_offsets(Cursor(cps, n), gpt2_word);
}

std::size_t tekken_match_case_tail(const uint32_t* cps, std::size_t n, std::size_t p) {
  return case_tail(Cursor(cps, n), p);
}

std::size_t tekken_match_case_head(const uint32_t* cps, std::size_t n, std::size_t p) {
  return case_head(Cursor(cps, n), p);
}

}  // namespace transcribe::unicode
