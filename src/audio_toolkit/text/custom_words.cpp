/*
 * Replaces runs of transcribed words that nearly match a word from the list. The list becomes
 * candidates, pairing a lower-case a-z0-9 key with its word, and the text becomes whitespace
 * tokens with keys built the same way. At each position, windows of three, two and one tokens are
 * scored by edit distance, discounted when the Soundex codes agree, and the lowest score below the
 * threshold wins. A win consumes its whole window; otherwise one token passes through unchanged.
 */
#include "audio_toolkit/text/custom_words.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "audio_toolkit/text/unicode_text.h"

namespace velto::text {
namespace {

// Longer joined keys are skipped, which bounds the quadratic cost of levenshtein.
constexpr size_t kMaxWindowKey = 50;

// word points into the caller's list, which must outlive the candidates and stay unmodified
// meanwhile.
struct Candidate {
  std::u32string key;
  const std::string* word;
};

// One character outside a-z and 0-9 rules out the whole key, so "zürich" is not compared at all.
// The empty key of a pure punctuation token fails too.
bool plain_key(std::u32string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'); });
}

bool letters_only(std::u32string_view key) {
  return std::all_of(key.begin(), key.end(), [](char32_t c) { return c >= U'a' && c <= U'z'; });
}

// Keeps the list's order, which later settles ties. "AT&T" yields both "att" and "atandt", so a
// spoken "at and t" matches as well.
std::vector<Candidate> build_candidates(const std::vector<std::string>& words) {
  std::vector<Candidate> out;
  for (const auto& w : words) {
    auto u = utf8_decode_lossy(w);
    auto key = word_key(u);
    if (plain_key(key)) out.push_back({key, &w});
    if (u.find(U'&') != std::u32string::npos) {
      std::u32string spelled;
      for (char32_t c : u) {
        if (c == U'&')
          spelled += U" and ";
        else
          spelled.push_back(c);
      }
      auto key2 = word_key(spelled);
      if (plain_key(key2) && key2 != key) out.push_back({key2, &w});
    }
  }
  return out;
}

std::u32string leading_prefix(std::u32string_view token) {
  auto it = std::find_if(token.begin(), token.end(), is_alphanumeric);
  return std::u32string(token.begin(), it);
}

std::u32string trailing_suffix(std::u32string_view token) {
  auto it = std::find_if(token.rbegin(), token.rend(), is_alphanumeric);
  if (it == token.rend()) return std::u32string(token);
  return std::u32string(it.base(), token.end());
}

// Only the first token of the window decides. For "iPhone", the token "I" of "I PHONE" is all
// upper case and gives "IPHONE", "Iphone" gives "IPhone", and "iphone" leaves the listed spelling.
std::u32string cased_word(std::u32string_view first_token, std::u32string_view word) {
  bool all_upper = !first_token.empty() && std::all_of(first_token.begin(), first_token.end(), is_uppercase);
  if (all_upper) return full_upper(word);
  if (!first_token.empty() && is_uppercase(first_token[0]) && !word.empty()) {
    auto up = full_upper(word.substr(0, 1));
    std::u32string out(word);
    if (!up.empty()) out[0] = up[0];
    return out;
  }
  return std::u32string(word);
}

}  // namespace

std::u32string word_key(std::u32string_view text) {
  std::u32string key;
  for (char32_t c : text) {
    if (c < 0x80) {
      // ASCII needs no case-mapping tables; most transcripts are mostly ASCII.
      if (c >= U'A' && c <= U'Z') key.push_back(c - U'A' + U'a');
      else if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) key.push_back(c);
      continue;
    }
    // Non-ASCII letters stay in the key on purpose: dropping them would turn "zürich" into "zrich"
    // and let it match.
    if (is_alphanumeric(c)) key += full_lower(std::u32string_view(&c, 1));
  }
  return key;
}

// Keeps a single row of the distance table. Before row[j] is overwritten, up saves its old value,
// which becomes diag, the upper-left neighbour, for the next column.
size_t levenshtein(std::u32string_view a, std::u32string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[b.size()];
}

// The first letter stays as it is and is not merged with the next code. Dropping h and w before
// merging lets equal codes around them fuse, while vowels stay as '0' until afterwards and keep
// equal codes apart. "ashcraft" codes to 226013, merges to 26013, loses its zero and is cut to
// "a261".
std::string soundex(std::string_view key) {
  if (key.empty()) return "";
  auto code = [](char c) -> char {
    switch (c) {
      case 'b': case 'f': case 'p': case 'v': return '1';
      case 'c': case 'g': case 'j': case 'k': case 'q': case 's': case 'x': case 'z': return '2';
      case 'd': case 't': return '3';
      case 'l': return '4';
      case 'm': case 'n': return '5';
      case 'r': return '6';
      case 'h': case 'w': return 'h';
      default: return '0';
    }
  };
  std::string coded;
  for (size_t i = 1; i < key.size(); ++i) {
    char d = code(key[i]);
    if (d != 'h') coded.push_back(d);
  }
  std::string merged;
  for (char d : coded)
    if (merged.empty() || merged.back() != d) merged.push_back(d);
  std::string out(1, key[0]);
  for (char d : merged)
    if (d != '0') out.push_back(d);
  out.resize(4, '0');
  return out;
}

std::string apply_custom_words(std::string_view text, const std::vector<std::string>& custom_words, double threshold) {
  auto candidates = build_candidates(custom_words);
  std::vector<std::string> cand_soundex;
  for (const auto& c : candidates) cand_soundex.push_back(letters_only(c.key) ? soundex(utf8_encode(c.key)) : "");

  auto tokens = split_whitespace(utf8_decode_lossy(text));
  std::vector<std::u32string> token_keys;
  for (const auto& t : tokens) token_keys.push_back(word_key(t));

  std::vector<std::u32string> out;
  size_t i = 0;
  while (i < tokens.size()) {
    std::optional<size_t> best_cand;
    size_t best_n = 0;
    double best_score = 0;
    // Longest window first, so with the strict comparison below a shorter one must score better to
    // win.
    for (size_t n = 3; n >= 1; --n) {
      if (i + n > tokens.size()) continue;
      std::u32string key;
      for (size_t k = i; k < i + n; ++k) key += token_keys[k];
      if (!plain_key(key) || key.size() > kMaxWindowKey) continue;
      std::string key_soundex = letters_only(key) ? soundex(utf8_encode(key)) : "";
      double window_best = std::numeric_limits<double>::max();
      std::optional<size_t> window_cand;
      for (size_t c = 0; c < candidates.size(); ++c) {
        const auto& ck = candidates[c].key;
        double la = static_cast<double>(key.size()), lb = static_cast<double>(ck.size());
        double m = std::max(la, lb);
        // Skips pairs whose lengths differ by more than a quarter of the longer key, or by more
        // than two for short keys.
        if (std::fabs(la - lb) > std::max(m / 4.0, 2.0)) continue;
        double score = m == 0 ? 1.0 : static_cast<double>(levenshtein(key, ck)) / m;
        // "hallo" against "hello" scores 1/5 = 0.2; both sound as h400, so it drops to 0.06 and
        // passes a threshold of 0.18.
        if (!key_soundex.empty() && !cand_soundex[c].empty() && key_soundex == cand_soundex[c]) score *= 0.3;
        // Both comparisons are strict: a threshold of 0 rejects even exact matches, and the
        // earlier candidate wins a tie.
        if (score < threshold && score < window_best) {
          window_best = score;
          window_cand = c;
        }
      }
      if (window_cand && (!best_cand || window_best < best_score)) {
        best_cand = window_cand;
        best_score = window_best;
        best_n = n;
      }
    }
    if (!best_cand) {
      out.push_back(tokens[i]);
      ++i;
      continue;
    }
    const auto& first = tokens[i];
    const auto& last = tokens[i + best_n - 1];
    auto word = utf8_decode_lossy(*candidates[*best_cand].word);
    // Punctuation between the window's tokens is lost; only the outer ends survive, as in
    // "(velto)!" to "(Velto)!".
    out.push_back(leading_prefix(first) + cased_word(first, word) + trailing_suffix(last));
    i += best_n;
  }

  std::u32string joined;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) joined.push_back(U' ');
    joined += out[k];
  }
  return utf8_encode(joined);
}

}  // namespace velto::text
