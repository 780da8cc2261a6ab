#pragma once
// Readers of the two plain-text vocabulary formats: "tokens.txt" (text then id, split at the
// last white space) and "vocab.txt" (text and id separated by a space).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "onnx_pipelines/session/pipeline_error.h"

namespace orvane::decode::tokens {

using TokenMap = std::unordered_map<int64_t, std::string>;

struct Vocabulary {
  std::vector<std::string> tokens;  // indexed by id; ids no line names hold ""
  std::optional<int32_t> blank_id;  // id of "<blk>", when present
};

// Lines without an id (no white space, a last field that is no number) are skipped; an
// unreadable file is an Io error, and so is a line whose id is no token's (read_vocab_id).
PipelineResult<TokenMap> load_tokens(const std::string& path);

// Replaces each text by its base64 decoding when that is valid base64 and valid UTF-8.
void base64_decode_token(TokenMap& tokens);

// Texts get "▁" replaced by a space. An Io error for an unreadable file, and for a line whose id
// is no token's (read_vocab_id), one so large that the list could not be held among them.
PipelineResult<Vocabulary> load_vocab(const std::string& path);

// Text -> id for every non-empty text; a repeated text maps to its last id.
std::unordered_map<std::string, int64_t> vocab_index(const std::vector<std::string>& vocab);

// The largest id a vocabulary file may name.
inline constexpr uint64_t kMaxVocabId = 16u * 1024u * 1024u;

// What the id field of line `line_no` of a vocabulary holds: an id from 0 to kMaxVocabId; no
// number at all (no id: the line is skipped); or a decimal number that is no token's id, a
// negative one or one past the limit however many digits it has, which `error` names with the
// line: the token that line was written for would otherwise decode to nothing.
struct VocabIdField {
  std::optional<int64_t> id;
  std::string error;
};
VocabIdField read_vocab_id(std::string_view field, size_t line_no);

// The error read_vocab_id gives for line `line_no`'s id field, a number that is no token's id;
// for readers that parse the number themselves.
std::string vocab_id_error(std::string_view field, size_t line_no);

}  // namespace orvane::decode::tokens
