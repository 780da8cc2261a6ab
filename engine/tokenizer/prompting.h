// Prompting text: custom vocabulary terms, a context prompt and a transcript prefix turned
// into token ids, with control tokens refused and the whole fitted into a token budget.
//
// The helpers keep no state; they only read the tokenizer, so any thread may call them.
// Statuses: 0 ok, 1 when a text carries a control token (logged), else the status of
// Tokenizer::encode. On failure the outputs may be partly filled and the run is abandoned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/include/transcribe.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe {

// How a family writes its vocabulary terms into the prompt.
struct VocabularyFormat {
  std::string lead;       // before the first term
  std::string separator;  // between terms
  std::string trail;      // after the last term
};

struct ContextTokens {
  std::vector<int32_t> vocabulary_ids;  // encoding of the formatted kept terms
  std::vector<int32_t> prompt_ids;      // the kept tail of the encoded prompt
  uint64_t terms_kept = 0;              // always a prefix of the term list
  std::string vocabulary_text;          // formatted kept terms; empty when none survives
};

// The non-null, non-empty entries of a vocabulary array, in order.
std::vector<std::string> collect_vocabulary_terms(const char* const* vocabulary, int32_t n_vocabulary);

// The same from run parameters carrying `vocabulary` and `n_vocabulary`; null gives none.
template <typename RunParams>
std::vector<std::string> collect_vocabulary_terms(const RunParams* params) {
  if (!params) return {};
  return collect_vocabulary_terms(params->vocabulary, params->n_vocabulary);
}

// Without leading and trailing ASCII whitespace.
std::string trim_whitespace(std::string_view text);

// Refuses (status 1, logged) a text holding a bracketed token that is a control token;
// `name` is the text's role in the message ("vocabulary", "prompt", "prefix").
[[nodiscard]] transcribe_status reject_control_tokens(const Tokenizer& tok, std::string_view text,
                                                      const char* name);

// reject_control_tokens, then Tokenizer::encode into `out` (cleared; empty text gives none).
[[nodiscard]] transcribe_status encode_prompting_text(const Tokenizer& tok, std::string_view text,
                                                      std::vector<int32_t>& out, const char* name);

// lead, term 1, separator and term k for k = 2..n, trail; n = 0 gives "".
std::string join_vocabulary_terms(const VocabularyFormat& format, const std::vector<std::string>& terms,
                                  std::size_t n);

// Encodes the first n terms, formatted, into ctx.vocabulary_ids (cleared first).
[[nodiscard]] transcribe_status encode_vocabulary_terms(const Tokenizer& tok, const VocabularyFormat& format,
                                                        const std::vector<std::string>& terms, std::size_t n,
                                                        ContextTokens& ctx);

// Vocabulary and prompt fitted into `budget` tokens (negative counts as 0): the prompt keeps
// its tail in what the vocabulary leaves, the vocabulary keeps the longest prefix of terms that
// fits. What was dropped is logged as a warning behind `log_prefix`.
[[nodiscard]] transcribe_status build_context_tokens(const Tokenizer& tok,
                                                     const std::vector<std::string>& terms,
                                                     const VocabularyFormat& format, std::string_view prompt,
                                                     int32_t budget, const char* log_prefix,
                                                     ContextTokens& ctx);

// Installs reject_control_tokens as the engine's check of the run's prompting text (run
// validation applies it to each vocabulary term, the prompt and the prefix). Idempotent and
// thread-safe; Tokenizer::load and Tokenizer::load_piece_list call it.
void install_control_token_check();

}  // namespace transcribe
