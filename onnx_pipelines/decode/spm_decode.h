#pragma once
// SentencePiece byte pieces ("<0xE2>") and text from SentencePiece ids.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::decode::sentencepiece {

// The byte a "<0xHH>" piece names (either letter case); nothing for any other piece.
std::optional<uint8_t> parse_byte_piece(std::string_view piece);

// Joins the pieces (bytes for byte pieces), skipping unknown ids, blank pieces, "<|...",
// "<unk>" and "<pad>"; invalid UTF-8 becomes U+FFFD; trimmed; apostrophes fixed.
std::string decode_sentencepiece_ids(const std::vector<int64_t>& ids, const std::vector<std::string>& vocab);

}  // namespace orvane::decode::sentencepiece
