/*
 * Turns vocabulary terms and prompt text into token ids that fit a budget. Text is scanned for
 * control tokens before it is encoded, and the same scan is handed to the engine core as a
 * callback for run validation. When the budget is too small, the prompt gives way first, losing
 * its oldest tokens; terms are dropped from the end of the list when the vocabulary alone is still
 * too long.
 */
#include "engine/tokenizer/prompting.h"

#include <algorithm>
#include <cstdio>

#include "engine/core/log.h"
#include "engine/core/model.h"

namespace transcribe {
namespace {

// Longest bracketed span, brackets included, that is looked up as a token.
constexpr std::size_t kMaxControlSpan = 48;

// Spelled out so that the result doesn't depend on the locale: the bytes of a UTF-8 no-break
// space, for example, are not matched.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A null tokenizer or text means there is nothing to check and counts as accepted.
transcribe_status check_run_text(const Tokenizer* tok, const char* text, const char* what) {
  if (!tok || !text) return TRANSCRIBE_OK;
  return reject_control_tokens(*tok, text, what);
}

}  // namespace

void install_control_token_check() { set_control_token_check(&check_run_text); }

std::vector<std::string> collect_vocabulary_terms(const char* const* vocabulary, int32_t n_vocabulary) {
  std::vector<std::string> terms;
  if (!vocabulary || n_vocabulary <= 0) return terms;
  for (int32_t i = 0; i < n_vocabulary; ++i)
    if (vocabulary[i] && vocabulary[i][0] != '\0') terms.emplace_back(vocabulary[i]);
  return terms;
}

std::string trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_ascii_space(text[begin])) ++begin;
  while (end > begin && is_ascii_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// Tries each opening bracket with the nearest closing one of its kind. In "<<|en|>" the span from
// the first bracket is no token, but the one from the second is.
transcribe_status reject_control_tokens(const Tokenizer& tok, std::string_view text, const char* name) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char open = text[i];
    if (open != '[' && open != '<') continue;
    const std::size_t close = text.find(open == '[' ? ']' : '>', i + 1);
    // Goes on rather than stopping: a missing ']' says nothing about a '>' further along.
    if (close == std::string_view::npos) continue;
    const std::size_t span_len = close - i + 1;
    if (span_len > kMaxControlSpan) continue;
    const std::string_view span = text.substr(i, span_len);
    const int32_t id = tok.piece_to_id(span);
    if (id < 0) continue;
    // The minimum of 4 makes the two bars separate characters; in "<|>" both tests would hit the
    // same one.
    const bool bar_shape = span_len >= 4 && span[1] == '|' && span[span_len - 2] == '|';
    // A bar-shaped piece is refused whatever its type. Beginning and end tokens are matched by id,
    // since a piece such as "<s>" has no such shape.
    if (bar_shape || tok.is_control(id) || id == tok.bos_id || id == tok.eos_id) {
      // The span is a view without a terminator, and %s needs one.
      const std::string shown(span);
      transcribe_log(
          TRANSCRIBE_LOG_ERROR,
          "%s contains the control token \"%s\" (id %d); control tokens are not accepted in prompting text",
          name, shown.c_str(), id);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status encode_prompting_text(const Tokenizer& tok, std::string_view text,
                                        std::vector<int32_t>& out, const char* name) {
  // Runs before the clear, so a refused text leaves `out` as it was.
  if (const transcribe_status st = reject_control_tokens(tok, text, name); st != TRANSCRIBE_OK) return st;
  out.clear();
  if (text.empty()) return TRANSCRIBE_OK;
  return tok.encode(text, out);
}

std::string join_vocabulary_terms(const VocabularyFormat& format, const std::vector<std::string>& terms,
                                  std::size_t n) {
  n = std::min(n, terms.size());
  // Returns before the lead is written, so no terms means no bare heading either.
  if (n == 0) return {};
  std::string out = format.lead;
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0) out += format.separator;
    out += terms[k];
  }
  out += format.trail;
  return out;
}

transcribe_status encode_vocabulary_terms(const Tokenizer& tok, const VocabularyFormat& format,
                                          const std::vector<std::string>& terms, std::size_t n,
                                          ContextTokens& ctx) {
  ctx.vocabulary_ids.clear();
  if (n == 0) return TRANSCRIBE_OK;
  const std::string joined = join_vocabulary_terms(format, terms, n);
  // Checks the joined text, so a control token that only arises where a term meets the lead,
  // separator or trail is caught too.
  if (const transcribe_status st = reject_control_tokens(tok, joined, "vocabulary"); st != TRANSCRIBE_OK)
    return st;
  if (joined.empty()) return TRANSCRIBE_OK;
  return tok.encode(joined, ctx.vocabulary_ids);
}

transcribe_status build_context_tokens(const Tokenizer& tok, const std::vector<std::string>& terms,
                                       const VocabularyFormat& format, std::string_view prompt,
                                       int32_t budget, const char* log_prefix, ContextTokens& ctx) {
  ctx = ContextTokens{};
  const std::size_t n_terms = terms.size();
  if (n_terms > 0)
    if (const transcribe_status st = encode_vocabulary_terms(tok, format, terms, n_terms, ctx);
        st != TRANSCRIBE_OK)
      return st;
  if (const transcribe_status st = encode_prompting_text(tok, prompt, ctx.prompt_ids, "prompt");
      st != TRANSCRIBE_OK)
    return st;

  const std::size_t b = static_cast<std::size_t>(std::max(budget, 0));
  const std::size_t v = ctx.vocabulary_ids.size();
  const std::size_t p = ctx.prompt_ids.size();
  std::size_t kept_terms = n_terms;
  std::size_t kept_prompt = p;

  if (v + p > b) {
    // The comparison keeps the unsigned subtraction from wrapping. With b = 10, v = 4 and p = 9
    // the prompt keeps its last 6 ids and the first 3 are erased; with v >= b it keeps none.
    kept_prompt = std::min(p, b > v ? b - v : 0);
    ctx.prompt_ids.erase(ctx.prompt_ids.begin(),
                         ctx.prompt_ids.begin() + static_cast<std::ptrdiff_t>(p - kept_prompt));

    if (v > b) {
      // The full list is already known not to fit, so with a single term nothing is left to try.
      if (n_terms < 2) {
        kept_terms = 0;
      } else {
        // Largest prefix of terms whose formatted encoding fits: g fits, f does not.
        std::size_t g = 0;
        std::size_t f = n_terms;
        ContextTokens probe;
        // Starts from g = 0, which needs no ids, and f = n_terms, which is over budget. With 5
        // terms of which 2 fit, h = 2 raises g, h = 3 lowers f, and the loop ends with g = 2.
        // Halving relies on more terms never encoding to fewer ids.
        while (f - g > 1) {
          const std::size_t h = g + (f - g) / 2;
          std::size_t ids = 0;
          if (h > 0) {
            if (const transcribe_status st = encode_vocabulary_terms(tok, format, terms, h, probe);
                st != TRANSCRIBE_OK)
              return st;
            ids = probe.vocabulary_ids.size();
          }
          (ids > b ? f : g) = h;
        }
        kept_terms = g;
      }
      // Encodes the shortened list afresh instead of cutting ids off, because the trail has to
      // follow the last kept term.
      if (const transcribe_status st = encode_vocabulary_terms(tok, format, terms, kept_terms, ctx);
          st != TRANSCRIBE_OK)
        return st;
    }

    char terms_part[96] = "";
    char prompt_part[96] = "";
    if (kept_terms < n_terms)
      std::snprintf(terms_part, sizeof terms_part, "dropped %zu of %zu vocabulary terms",
                    n_terms - kept_terms, n_terms);
    if (kept_prompt < p)
      std::snprintf(prompt_part, sizeof prompt_part, "kept the last %zu of %zu context tokens", kept_prompt,
                    p);
    // An empty first character marks a part that was not written, so "; " appears just between two
    // real parts.
    const bool both = terms_part[0] && prompt_part[0];
    transcribe_log(TRANSCRIBE_LOG_WARN, "%s: %s%s%s (prompt budget: %zu tokens)", log_prefix, terms_part,
                   both ? "; " : "", prompt_part, b);
  }

  ctx.terms_kept = kept_terms;
  ctx.vocabulary_text = join_vocabulary_terms(format, terms, kept_terms);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
