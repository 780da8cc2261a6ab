/*
 * Turns SentencePiece ids into text by collecting the bytes of each kept piece first and decoding
 * them as UTF-8 once at the end.
 */
#include "onnx_pipelines/decode/spm_decode.h"

#include "onnx_pipelines/decode/text.h"
#include "onnx_pipelines/decode/text_util.h"
#include "utils/utf8.h"

namespace orvane::decode::sentencepiece {
namespace {
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<uint8_t> parse_byte_piece(std::string_view p) {
  // "<0xE2>" passes the shape check, gives hi 14 and lo 2, and so returns 14 * 16 + 2 = 226.
  if (p.size() != 6 || p.substr(0, 3) != "<0x" || p.back() != '>') return std::nullopt;
  const int hi = hex(p[3]), lo = hex(p[4]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi * 16 + lo);
}

std::string decode_sentencepiece_ids(const std::vector<int64_t>& ids, const std::vector<std::string>& vocab) {
  std::string bytes;
  for (int64_t id : ids) {
    if (id < 0 || static_cast<uint64_t>(id) >= vocab.size()) continue;
    const std::string& piece = vocab[id];
    if (trim(piece).empty() || piece.starts_with("<|") || piece == "<unk>" || piece == "<pad>") continue;
    if (auto b = parse_byte_piece(piece)) {
      // One character may be spread over several byte pieces, such as E2, 96 and 81 for U+2581, so
      // no single piece can be decoded alone.
      bytes.push_back(static_cast<char>(*b));
    } else {
      bytes += piece;
    }
  }
  return fix_apostrophes(trim(velto::utf8_lossy(bytes)));
}

}  // namespace orvane::decode::sentencepiece
