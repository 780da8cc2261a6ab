#pragma once
// Readers of the two plain-text vocabulary formats: "tokens.txt" (text then id, split at the
// last white space) and "vocab.txt" (text and id separated by a space).

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "onnx_pipelines/session/pipeline_error.h"

namespace orvane::decode::tokens {

using TokenMap = std::unordered_map<int64_t, std::string>;

struct Vocabulary {
  std::vector<std::string> tokens;  // indexed by id; ids no line names hold ""
  std::optional<int32_t> blank_id;  // id of "<blk>", when present
};

// Malformed lines are skipped; an unreadable file is an Io error.
PipelineResult<TokenMap> load_tokens(const std::string& path);

// Replaces each text by its base64 decoding when that is valid base64 and valid UTF-8.
void base64_decode_token(TokenMap& tokens);

// Texts get "▁" replaced by a space. An Io error for an unreadable file, and for an id so
// large that the list could not be held in memory.
PipelineResult<Vocabulary> load_vocab(const std::string& path);

// Text -> id for every non-empty text; a repeated text maps to its last id.
std::unordered_map<std::string, int64_t> vocab_index(const std::vector<std::string>& vocab);

// The largest id a vocabulary file may name.
inline constexpr uint64_t kMaxVocabId = 16u * 1024u * 1024u;

}  // namespace orvane::decode::tokens
