/*
 * Turns text into ids of a piece vocabulary by greedy joining. Characters are first replaced by
 * plain equivalents and, on request, spaces are collapsed; the result is split into one symbol per
 * character behind a leading space mark. A map of the pieces allowed in the id range then drives
 * the joins, and the symbols left over are looked up in that same map. The tokenizer is only read,
 * so all working state is local to the call.
 */
#include <string>

#include "engine/tokenizer/tokenizer.h"

namespace transcribe {
namespace {

// One character: a lead byte and the continuation bytes after it.
std::size_t char_length(std::string_view s, std::size_t pos) {
  // The lead byte is counted whatever it is, so the result is at least 1 and loops that step by it
  // always advance, even on a stray continuation byte.
  std::size_t end = pos + 1;
  while (end < s.size() && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) ++end;
  return end - pos;
}

// The code point of a two- or three-byte character, or 0 for anything else.
uint32_t small_codepoint(std::string_view ch) {
  const auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(ch[i])); };
  if (ch.size() == 2 && (b(0) & 0xE0) == 0xC0) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  // U+2026 is E2 80 A6: 2 << 12, 0 << 6 and 0x26 combine to 0x2026.
  if (ch.size() == 3 && (b(0) & 0xF0) == 0xE0)
    return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return 0;
}

std::string normalise_text(std::string_view text) {
  std::string out;
  // No replacement is longer than the bytes it stands for (three bytes become at most three), so
  // this reservation is enough.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = char_length(text, pos);
    const std::string_view ch = text.substr(pos, len);
    pos += len;
    if (len == 1 && (ch[0] == '\t' || ch[0] == '\n' || ch[0] == '\r')) {
      out.push_back(' ');
      continue;
    }
    const uint32_t cp = small_codepoint(ch);
    if (cp == 0x00A0 || cp == 0x3000) {
      out.push_back(' ');
    } else if (cp == 0x2026) {
      out += "...";
    } else if (cp >= 0xFF01 && cp <= 0xFF5E) {
      // The full-width forms lie 0xFEE0 above ASCII: U+FF21 becomes 0x41, "A".
      out.push_back(static_cast<char>(cp - 0xFEE0));
    } else if (cp >= 0xFB00 && cp <= 0xFB04) {
      static constexpr const char* kLigatures[] = {"ff", "fi", "fl", "ffi", "ffl"};
      out += kLigatures[cp - 0xFB00];
    } else {
      out.append(ch);
    }
  }
  return out;
}

}  // namespace

std::string collapse_spaces(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // An empty `out` counts as ending in a space, which drops the leading ones.
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  // Runs are single spaces by now, so at most one trails.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

transcribe_status spm_encode(const Tokenizer& tok, std::string_view text, std::vector<int32_t>& out,
                             int32_t first_id, int32_t end_id, bool normalise) {
  out.clear();
  if (tok.model != "unigram" && tok.model != "bpe") return TRANSCRIBE_ERR_NOT_IMPLEMENTED;

  const auto n_tokens = static_cast<int64_t>(tok.tokens.size());
  const int64_t begin = std::max<int64_t>(first_id, 0);
  const int64_t end = (end_id >= 0 && end_id < n_tokens) ? end_id : n_tokens;

  std::string norm = normalise_text(text);
  // Must follow the replacements, since tabs, line breaks and wide spaces only become collapsible
  // spaces there.
  if (normalise) norm = collapse_spaces(norm);
  if (norm.empty()) return TRANSCRIBE_OK;

  std::vector<std::string> symbols;
  // Every non-empty text starts with the space mark, so "a b" becomes four symbols: mark, a, mark,
  // b. With `normalise` off, a leading space in the text adds a second mark.
  symbols.emplace_back(kSpmSpace);
  for (std::size_t pos = 0; pos < norm.size();) {
    const std::size_t len = char_length(norm, pos);
    if (len == 1 && norm[pos] == ' ')
      symbols.emplace_back(kSpmSpace);
    else
      symbols.emplace_back(norm.substr(pos, len));
    pos += len;
  }

  PieceMap range;
  range.reserve(static_cast<std::size_t>(std::max<int64_t>(end - begin, 0)));
  int32_t range_unknown = -1;
  for (int64_t id = begin; id < end; ++id) {
    const std::string& piece = tok.tokens[static_cast<std::size_t>(id)];
    const int32_t type = tok.token_types.empty() ? 1 : tok.token_types[static_cast<std::size_t>(id)];
    if (type == kTokenTypeUnknown) {
      if (range_unknown < 0) range_unknown = static_cast<int32_t>(id);
      continue;
    }
    if (type == kTokenTypeControl) continue;
    if (piece == "<unk>") {
      if (range_unknown < 0) range_unknown = static_cast<int32_t>(id);
      continue;
    }
    if (piece.empty()) continue;
    // Ids ascend and emplace keeps an existing entry, so a repeated piece maps to its lowest id
    // within the range.
    range.emplace(piece, static_cast<int32_t>(id));
  }
  const int32_t unknown = range_unknown >= 0 ? range_unknown : tok.unknown_id;
  if (unknown < 0) return TRANSCRIBE_ERR_GGUF_LOAD;

  // Join the pair whose piece has the smallest id; scores are not consulted.
  std::string joined;
  // Each round rescans all neighbours and makes one join. With "ab" as id 8 and mark+"a" as id 9,
  // the symbols mark, a, b join to mark, "ab"; the loop ends when no neighbouring pair spells a
  // piece in the range. On equal ids the leftmost pair wins.
  while (symbols.size() >= 2) {
    int32_t best_id = -1;
    std::size_t best_at = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      joined.assign(symbols[i]).append(symbols[i + 1]);
      const auto it = range.find(joined);
      if (it != range.end() && (best_id < 0 || it->second < best_id)) {
        best_id = it->second;
        best_at = i;
      }
    }
    if (best_id < 0) break;
    symbols[best_at] += symbols[best_at + 1];
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best_at) + 1);
  }

  bool last_unknown = false;
  for (const std::string& symbol : symbols) {
    const auto it = range.find(symbol);
    if (it != range.end()) {
      out.push_back(it->second);
      last_unknown = false;
    } else if (!last_unknown) {
      // A run of symbols without a piece yields a single unknown id; the next known symbol ends
      // the run.
      out.push_back(unknown);
      last_unknown = true;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
