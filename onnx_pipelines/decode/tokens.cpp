/*
 * Reads vocabulary files line by line into either an id-to-text map or a list indexed by id. Both
 * loaders read the file whole, take each id through read_vocab_id and fail on the first id that is
 * out of range, while lines with no number are skipped. The remaining functions decode base64
 * texts in a loaded map and build the reverse index.
 */
#include "onnx_pipelines/decode/tokens.h"

#include <charconv>

#include "logging/log.h"
#include "onnx_pipelines/decode/text.h"
#include "onnx_pipelines/decode/text_util.h"
#include "utils/utf8.h"

namespace orvane::decode::tokens {
namespace {

constexpr const char* kTarget = "orvane::decode::tokens";

// Calls `fn` for each line without its "\n" and a "\r" before it.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  size_t line_no = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A final line without "\n" keeps its "\r"; both loaders trim the line end themselves, so it
    // does no harm there.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line, ++line_no);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

}  // namespace

// "+5" gives 5 and "-0" gives 0. "12a" gives neither id nor error, so the line is skipped, while
// "-3" and 16777217 give an error.
VocabIdField read_vocab_id(std::string_view field, size_t line_no) {
  std::string_view digits = field;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return {};
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A number too long for 64 bits sets `ec` and so ends in the error below, not in a wrapped id.
  if (ec == std::errc() && end == digits.data() + digits.size() && (!negative || v == 0) && v <= kMaxVocabId) {
    return {.id = static_cast<int64_t>(v)};
  }
  return {.error = vocab_id_error(field, line_no)};
}

std::string vocab_id_error(std::string_view field, size_t line_no) {
  return fmt::format("vocabulary id {} on line {} is not a token id (0 to {})", field, line_no, kMaxVocabId);
}

PipelineResult<TokenMap> load_tokens(const std::string& path) {
  auto file = read_text_file(path);
  if (!file.text) return PipelineError::io(file.error);
  TokenMap map;
  std::optional<std::string> error;
  for_each_line(*file.text, [&](std::string_view raw, size_t line_no) {
    // for_each_line cannot be stopped early, so later lines are passed over here and the first
    // error is the one reported.
    if (error) return;
    const std::string_view line = trim(raw);
    if (line.empty()) return;
    // The id follows the last white-space character; the text before it may hold spaces.
    size_t end = line.size();
    size_t split = std::string_view::npos, ws_len = 0;
    // For "hello world 42" the search stops at the space at index 11, leaving "hello world" as the
    // text and "42" as the id. After each miss `end` moves back one whole character, so it stays
    // on a character boundary.
    while (end > 0) {
      if (size_t n = white_space_before(line, end)) {
        split = end - n;
        ws_len = n;
        break;
      }
      --end;
      while (end > 0 && (static_cast<uint8_t>(line[end]) & 0xC0) == 0x80) --end;
    }
    if (split == std::string_view::npos) return;
    VocabIdField id = read_vocab_id(line.substr(split + ws_len), line_no);
    if (!id.error.empty()) error = std::move(id.error);
    if (!id.id) return;
    // A repeated id keeps the text of its last line.
    map[*id.id] = std::string(line.substr(0, split));
  });
  if (error) return PipelineError::io(fmt::format("{}: {}", path, *error));
  velto::log::info(kTarget, "Loaded {} tokens from {}", map.size(), path);
  return map;
}

// A plain text that happens to be valid base64 changes too: "QUJD" becomes "ABC". Pass only maps
// whose texts are encoded, and only once.
void base64_decode_token(TokenMap& tokens) {
  for (auto& [id, text] : tokens) {
    auto decoded = base64_decode(text);
    if (decoded && velto::is_valid_utf8(*decoded)) text = std::move(*decoded);
  }
}

PipelineResult<Vocabulary> load_vocab(const std::string& path) {
  auto file = read_text_file(path);
  if (!file.text) return PipelineError::io(file.error);
  // These views point into `file`, which must stay alive and unchanged until the token list is
  // filled.
  std::vector<std::pair<uint64_t, std::string_view>> accepted;
  Vocabulary vocab;
  uint64_t max_id = 0;
  std::optional<std::string> error;
  for_each_line(*file.text, [&](std::string_view raw, size_t line_no) {
    if (error) return;
    const std::string_view line = trim_end(raw);
    // Splits at the first space, unlike load_tokens: in "the 12 x" the text is "the", the id field
    // is "12" and the rest is ignored.
    const size_t first_space = line.find(' ');
    if (first_space == std::string_view::npos) return;
    const std::string_view text = line.substr(0, first_space);
    std::string_view rest = line.substr(first_space + 1);
    const std::string_view id_field = rest.substr(0, rest.find(' '));
    VocabIdField field = read_vocab_id(id_field, line_no);
    if (!field.error.empty()) error = std::move(field.error);
    if (!field.id) return;
    const auto id = static_cast<uint64_t>(*field.id);
    if (text == "<blk>") vocab.blank_id = static_cast<int32_t>(id);
    max_id = std::max(max_id, id);
    accepted.emplace_back(id, text);
  });
  if (error) return PipelineError::io(fmt::format("{}: {}", path, *error));
  // The size is known only after the last line. Ids 0, 1 and 5 make six entries, with 2 to 4 left
  // empty; the id limit caps the list at 16777217 entries. With no accepted line there is still
  // one empty entry.
  vocab.tokens.assign(accepted.empty() ? 1 : max_id + 1, std::string());
  for (const auto& [id, text] : accepted) vocab.tokens[id] = replace_word_marker(text);
  velto::log::info(kTarget, "Loaded {} vocab tokens from {}", vocab.tokens.size(), path);
  return vocab;
}

std::unordered_map<std::string, int64_t> vocab_index(const std::vector<std::string>& vocab) {
  std::unordered_map<std::string, int64_t> index;
  for (size_t i = 0; i < vocab.size(); ++i) {
    // Empty texts mark ids that no line named, so indexing them would make "" look like a real
    // token.
    if (!vocab[i].empty()) index[vocab[i]] = static_cast<int64_t>(i);
  }
  return index;
}

}  // namespace orvane::decode::tokens
