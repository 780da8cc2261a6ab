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
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line, ++line_no);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

std::optional<int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

PipelineResult<TokenMap> load_tokens(const std::string& path) {
  auto file = read_text_file(path);
  if (!file.text) return PipelineError::io(file.error);
  TokenMap map;
  for_each_line(*file.text, [&](std::string_view raw, size_t) {
    const std::string_view line = trim(raw);
    if (line.empty()) return;
    // The id follows the last white-space character; the text before it may hold spaces.
    size_t end = line.size();
    size_t split = std::string_view::npos, ws_len = 0;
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
    const auto id = parse_i64(line.substr(split + ws_len));
    if (!id) return;
    map[*id] = std::string(line.substr(0, split));
  });
  velto::log::info(kTarget, "Loaded {} tokens from {}", map.size(), path);
  return map;
}

void base64_decode_token(TokenMap& tokens) {
  for (auto& [id, text] : tokens) {
    auto decoded = base64_decode(text);
    if (decoded && velto::is_valid_utf8(*decoded)) text = std::move(*decoded);
  }
}

PipelineResult<Vocabulary> load_vocab(const std::string& path) {
  auto file = read_text_file(path);
  if (!file.text) return PipelineError::io(file.error);
  std::vector<std::pair<uint64_t, std::string_view>> accepted;
  Vocabulary vocab;
  uint64_t max_id = 0;
  std::optional<std::string> error;
  for_each_line(*file.text, [&](std::string_view raw, size_t line_no) {
    if (error) return;
    const std::string_view line = trim_end(raw);
    const size_t first_space = line.find(' ');
    if (first_space == std::string_view::npos) return;
    const std::string_view text = line.substr(0, first_space);
    std::string_view rest = line.substr(first_space + 1);
    const std::string_view id_field = rest.substr(0, rest.find(' '));
    const auto id = parse_u64(id_field);
    if (!id) return;
    // A corrupt id would make the list too large to hold; refuse the file instead.
    if (*id > kMaxVocabId) {
      error = fmt::format("vocabulary id {} on line {} exceeds the limit of {}", *id, line_no, kMaxVocabId);
      return;
    }
    if (text == "<blk>") vocab.blank_id = static_cast<int32_t>(*id);
    max_id = std::max(max_id, *id);
    accepted.emplace_back(*id, text);
  });
  if (error) return PipelineError::io(*error);
  vocab.tokens.assign(accepted.empty() ? 1 : max_id + 1, std::string());
  for (const auto& [id, text] : accepted) vocab.tokens[id] = replace_word_marker(text);
  velto::log::info(kTarget, "Loaded {} vocab tokens from {}", vocab.tokens.size(), path);
  return vocab;
}

std::unordered_map<std::string, int64_t> vocab_index(const std::vector<std::string>& vocab) {
  std::unordered_map<std::string, int64_t> index;
  for (size_t i = 0; i < vocab.size(); ++i) {
    if (!vocab[i].empty()) index[vocab[i]] = static_cast<int64_t>(i);
  }
  return index;
}

}  // namespace orvane::decode::tokens
