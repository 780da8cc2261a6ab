/*
 * Turns token texts into readable text by plain substring replacement and trimming, and looks up
 * the pieces that ids stand for.
 */
#include "onnx_pipelines/decode/text.h"

#include "onnx_pipelines/decode/text_util.h"

namespace orvane::decode {
namespace {

// Scans left to right and never looks again at text it has inserted. `from` must not be empty:
// find would then hit at `pos` each time and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string replace_word_marker(std::string_view text) { return replace_all(text, kWordMarker, " "); }

std::string fix_apostrophes(std::string_view text) { return replace_all(text, " '", "'"); }

std::string join_tokens(const std::vector<std::string>& texts) {
  std::string joined;
  for (const auto& t : texts) joined += replace_word_marker(t);
  // Trimming needs the whole text, since spaces made from markers inside it must stay. "▁don" and
  // "▁'t" join to " don 't" and end as "don't".
  return fix_apostrophes(trim(joined));
}

std::vector<std::string> select_pieces(const std::vector<int64_t>& ids, const std::vector<std::string>& vocab) {
  std::vector<std::string> out;
  for (int64_t id : ids) {
    if (id < 0 || static_cast<uint64_t>(id) >= vocab.size()) continue;
    if (vocab[id] == "<unk>") continue;
    out.push_back(vocab[id]);
  }
  return out;
}

}  // namespace orvane::decode
