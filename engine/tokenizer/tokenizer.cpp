/*
 * Holds the vocabulary's loading from a piece list, its encoding and decoding, and the lookups by
 * id or piece. Encoding splits text into words, merges each word's symbols through a rank
 * callback, and maps the results to ids, falling back to smaller units when a merged symbol has no
 * piece. The two encoders differ in the starting symbols and in where ranks come from: the
 * vocabulary itself or the merge table. Decoding picks a spelling rule by vocabulary kind and
 * concatenates the pieces.
 */
#include "engine/tokenizer/tokenizer.h"

#include <algorithm>

#include "engine/core/log.h"
#include "engine/tokenizer/bpe_merge.h"
#include "engine/tokenizer/prompting.h"
#include "engine/unicode/pretokenize.h"
#include "engine/unicode/unicode.h"

namespace transcribe {
namespace {

// Byte lengths of the UTF-8 characters of `s`, each judged from its lead byte and clamped
// to the bytes left.
std::vector<std::size_t> utf8_char_lengths(std::string_view s) {
  std::vector<std::size_t> lengths;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto len = std::min<std::size_t>(
        static_cast<std::size_t>(unicode::utf8_sequence_length(static_cast<uint8_t>(s[pos]))),
        s.size() - pos);
    lengths.push_back(len);
    pos += len;
  }
  return lengths;
}

std::optional<int32_t> lookup(const PieceMap& map, std::string_view key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Appends to `out` and relies on the caller to clear it. A pair's rank is the id of the piece that
// its two halves spell together, and a pair that spells no piece has no rank.
transcribe_status encode_raw_bytes(const Tokenizer& tok, std::string_view text, std::vector<int32_t>& out) {
  if (tok.tokens.empty()) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (text.empty()) return TRANSCRIBE_OK;
  if (!tok.pre.empty() && tok.pre != "gpt2") {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                   tok.pre.c_str());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  std::string joined;
  const MergeRank rank = [&](std::string_view a, std::string_view b) {
    joined.assign(a).append(b);
    return lookup(tok.piece_ids, joined);
  };
  for (const std::string& word : unicode::split_raw_gpt2(text)) {
    // Every byte starts as its own symbol, so a character of several bytes may be split between
    // pieces.
    const std::vector<std::size_t> bytes(word.size(), 1);
    for (std::string_view symbol : bpe_merge_word(word, bytes, rank)) {
      if (const auto id = lookup(tok.piece_ids, symbol)) {
        out.push_back(*id);
        continue;
      }
      // A symbol without a piece is emitted byte by byte; one byte missing from the vocabulary
      // fails the whole call.
      for (char c : symbol) {
        const auto id = lookup(tok.piece_ids, std::string_view(&c, 1));
        if (!id) {
          transcribe_log(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab",
                         static_cast<uint8_t>(c));
          return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        out.push_back(*id);
      }
    }
  }
  return TRANSCRIBE_OK;
}

using SplitFn = std::vector<std::string> (*)(std::string_view);

SplitFn choose_splitter(const std::string& pre) {
  if (pre == "gpt2") return unicode::split_gpt2;
  if (pre == "granite") return unicode::split_granite;
  if (pre == "tekken") return unicode::split_tekken;
  // An empty name and "qwen2" take the default silently; only other names are warned about.
  if (!pre.empty() && pre != "qwen2")
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2", pre.c_str());
  return unicode::split_qwen2;
}

transcribe_status encode_byte_bpe(const Tokenizer& tok, std::string_view text, std::vector<int32_t>& out) {
  // Tokenizer::encode sends every kind but raw bytes here, so this test is what turns "unigram"
  // and "bpe" vocabularies away.
  if (tok.model != "gpt2") return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  if (tok.merges.empty()) {
    transcribe_log(
        TRANSCRIBE_LOG_ERROR,
        "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (text.empty()) return TRANSCRIBE_OK;
  const SplitFn split = choose_splitter(tok.pre);
  std::string key;
  const MergeRank rank = [&](std::string_view a, std::string_view b) {
    // The separator keeps different splits of the same text apart: "a" + "bc" and "ab" + "c" would
    // otherwise share one key and one rank.
    key.assign(a).append(1, kMergeSeparator).append(b);
    return lookup(tok.merges, key);
  };
  for (const std::string& word : split(text)) {
    for (std::string_view symbol : bpe_merge_word(word, utf8_char_lengths(word), rank)) {
      if (const auto id = lookup(tok.piece_ids, symbol)) {
        out.push_back(*id);
        continue;
      }
      // Falls back to whole characters, not bytes, because the words here are merged from
      // characters.
      std::size_t pos = 0;
      for (std::size_t len : utf8_char_lengths(symbol)) {
        const std::string_view ch = symbol.substr(pos, len);
        pos += len;
        const auto id = lookup(tok.piece_ids, ch);
        if (!id) {
          const std::string shown(ch);
          transcribe_log(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                         shown.c_str());
          return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        out.push_back(*id);
      }
    }
  }
  return TRANSCRIBE_OK;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A piece such as "<0x41>" stands for one byte: 4 * 16 + 1 = 65, "A". With digits that are not
// hexadecimal it is copied as ordinary text. In other pieces each space mark becomes a space.
void decode_piece_spm(const std::string& piece, std::string& out) {
  if (piece.size() == 6 && piece.compare(0, 3, "<0x") == 0 && piece[5] == '>') {
    const int hi = hex_value(piece[3]);
    const int lo = hex_value(piece[4]);
    if (hi >= 0 && lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      return;
    }
  }
  for (std::size_t pos = 0; pos < piece.size();) {
    // compare clamps its length to the end of the piece, so a shorter tail is simply unequal.
    if (piece.compare(pos, kSpmSpace.size(), kSpmSpace) == 0) {
      out.push_back(' ');
      pos += kSpmSpace.size();
    } else {
      out.push_back(piece[pos++]);
    }
  }
}

void decode_piece_byte_level(const std::string& piece, std::string& out) {
  std::size_t pos = 0;
  for (std::size_t len : utf8_char_lengths(piece)) {
    const std::string_view ch = std::string_view(piece).substr(pos, len);
    pos += len;
    const int byte = unicode::byte_level_decode_unit(ch);
    // A negative result means the character maps to no byte; it is then kept as it is spelled.
    if (byte >= 0)
      out.push_back(static_cast<char>(byte));
    else
      out.append(ch);
  }
}

}  // namespace

bool pieces_spell_text(const PieceMap& piece_ids) {
  // The map already merges repeats, so only the empty key has to be discounted: pieces "", "a",
  // "a" give 2 - 1 = 1, which is refused.
  const std::size_t empty = piece_ids.count(std::string_view{});
  return piece_ids.size() - empty >= 2;
}

transcribe_status check_piece_lengths(const std::vector<std::string>& pieces, const char* label) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].size() <= kMaxPieceBytes) continue;
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: KV \"tokenizer.ggml.tokens\" piece %zu is %zu bytes long (at most %zu)",
                   label, i, pieces[i].size(), kMaxPieceBytes);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

transcribe_status Tokenizer::load_piece_list(std::vector<std::string>&& pieces, int32_t unknown, int32_t bos,
                                             int32_t eos, int32_t blank) {
  if (pieces.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (transcribe_status st = check_piece_lengths(pieces, "tokenizer"); st != TRANSCRIBE_OK) return st;
  // Built in a local map so that every check can fail before a member is touched and before
  // `pieces` is moved from. emplace keeps the first entry, giving a repeated piece its lowest id.
  PieceMap ids;
  ids.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) ids.emplace(pieces[i], static_cast<int32_t>(i));
  if (!pieces_spell_text(ids)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "tokenizer: the %zu pieces of the vocabulary cannot spell text (fewer than two different ones "
                   "that are not empty)",
                   pieces.size());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  install_control_token_check();
  tokens = std::move(pieces);
  piece_ids = std::move(ids);
  kind = kTokenizerRawBytes;
  model.clear();
  pre.clear();
  scores.clear();
  token_types.clear();
  merges.clear();
  added_tokens.clear();
  unknown_id = unknown;
  bos_id = bos;
  eos_id = eos;
  blank_id = blank;
  return TRANSCRIBE_OK;
}

transcribe_status Tokenizer::encode(std::string_view text, std::vector<int32_t>& out) const {
  // The encoders only append, so ids of an earlier call have to go first.
  out.clear();
  if (kind == kTokenizerRawBytes) return encode_raw_bytes(*this, text, out);
  return encode_byte_bpe(*this, text, out);
}

// Pieces are joined without trimming, so a piece vocabulary's leading space mark comes back as a
// leading space. A character's bytes may be spread over several ids, so decoding them one at a
// time can give incomplete UTF-8. Null `ids` or a count of zero or less gives an empty string.
std::string Tokenizer::decode(const int32_t* ids, int64_t n_ids) const {
  std::string out;
  if (!ids || n_ids <= 0) return out;
  for (int64_t i = 0; i < n_ids; ++i) {
    const int32_t id = ids[i];
    if (id < 0 || static_cast<std::size_t>(id) >= tokens.size()) continue;
    const std::string& piece = tokens[static_cast<std::size_t>(id)];
    if (kind == kTokenizerRawBytes)
      out += piece;
    else if (kind == kTokenizerByteBpe)
      decode_piece_byte_level(piece, out);
    else
      decode_piece_spm(piece, out);
  }
  return out;
}

const std::string& Tokenizer::token_to_piece(int32_t id) const {
  // Static, so the returned reference outlives the call. A reference into `tokens` lasts only
  // until the vocabulary is replaced.
  static const std::string kEmpty;
  if (id < 0 || static_cast<std::size_t>(id) >= tokens.size()) return kEmpty;
  return tokens[static_cast<std::size_t>(id)];
}

bool Tokenizer::is_control(int32_t id) const {
  // The bound is the size of `token_types`, not `tokens`: with no types loaded, no id is a control
  // token.
  return id >= 0 && static_cast<std::size_t>(id) < token_types.size() &&
         token_types[static_cast<std::size_t>(id)] == kTokenTypeControl;
}

bool Tokenizer::is_special(int32_t id) const {
  if (id >= 0 && static_cast<std::size_t>(id) < token_types.size()) {
    const int32_t type = token_types[static_cast<std::size_t>(id)];
    if (type == kTokenTypeUnknown || type == kTokenTypeControl) return true;
  }
  // Reached also when types are absent or say otherwise, so the unknown token is still recognised
  // by its id or by its spelling.
  return id == unknown_id || token_to_piece(id) == "<unk>";
}

int32_t Tokenizer::piece_to_id(std::string_view piece) const {
  if (const auto id = lookup(piece_ids, piece)) return *id;
  if (const auto id = lookup(added_tokens, piece)) return *id;
  return -1;
}

// Registering a piece again replaces its id. `tokens` is not extended, so decode and
// token_to_piece do not learn the piece from here.
void Tokenizer::add_token(std::string piece, int32_t id) { added_tokens[std::move(piece)] = id; }

// Answers for Tokenizer::encode only: a "unigram" vocabulary of kind 0 gets false although
// spm_encode accepts it.
bool Tokenizer::can_encode() const {
  return (model == "gpt2" && !merges.empty()) || (kind == kTokenizerRawBytes && !tokens.empty());
}

}  // namespace transcribe
