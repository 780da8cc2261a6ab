/*
 * Builds the token ids the decoder is given before it starts on a window. build_prev_context
 * settles the earlier text, from the run's prompt and vocabulary terms or from the tail of
 * initial_prompt. build_window_prompt puts context or past output first, behind <|startofprev|>,
 * then the start token, language, task, no-timestamps token and prefix, leaving out what does not
 * apply.
 */
#include "engine/models/whisper/prompt.h"

#include <algorithm>
#include <string>

#include "engine/core/log.h"
#include "engine/tokenizer/prompting.h"

namespace transcribe::whisper {

transcribe_status build_glossary_prompt(const WhisperModel& m, const transcribe_run_params& p, int32_t budget,
                                        std::vector<int32_t>* out) {
  out->clear();
  std::string prompt = p.prompt != nullptr ? trim_whitespace(p.prompt) : std::string();
  // Byte-level BPE encodes a word after a space differently from one at the start of a text, so
  // the prompt gets the space it would have in running text.
  if (!prompt.empty()) prompt.insert(0, " ");
  ContextTokens ctx;
  const VocabularyFormat format{.lead = " Glossary: ", .separator = ", ", .trail = ""};
  if (transcribe_status st = build_context_tokens(m.vocab, collect_vocabulary_terms(&p), format, prompt, budget,
                                                  "whisper run", ctx);
      st != TRANSCRIBE_OK) {
    return st;
  }
  out->insert(out->end(), ctx.vocabulary_ids.begin(), ctx.vocabulary_ids.end());
  out->insert(out->end(), ctx.prompt_ids.begin(), ctx.prompt_ids.end());
  for (int32_t id : *out) {
    // With eot_id 50257, id 50256 passes and 50257 is refused. *out keeps its ids after the error,
    // so callers must go by the status.
    if (id < 0 || id >= m.eot_id) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: prompting text encodes to special token id %d", id);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status build_prev_context(const WhisperModel& m, const transcribe_run_params& p,
                                     const std::vector<int32_t>& initial_prompt, int32_t budget,
                                     std::vector<int32_t>* out) {
  const bool prompting = !collect_vocabulary_terms(&p).empty() || (p.prompt != nullptr && *p.prompt != '\0');
  // Either source replaces initial_prompt; they are not joined.
  if (prompting) {
    if (m.startofprev_id < 0) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: model has no <|startofprev|> token; prompting unavailable");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return build_glossary_prompt(m, p, budget, out);
  }
  // Ten ids with a budget of 4 leave the last four. A negative budget becomes 0 before the cast,
  // which would otherwise make it huge.
  const size_t keep = std::min(initial_prompt.size(), static_cast<size_t>(std::max(budget, 0)));
  out->assign(initial_prompt.end() - static_cast<std::ptrdiff_t>(keep), initial_prompt.end());
  return TRANSCRIBE_OK;
}

transcribe_status build_window_prompt(const WindowPromptInput& in, int32_t n_text_ctx, std::vector<int32_t>* prompt,
                                      int32_t* sot_index) {
  prompt->clear();
  const std::vector<int32_t> none;
  const std::vector<int32_t>& context = in.context != nullptr ? *in.context : none;
  const bool has_history = in.history != nullptr && !in.history->empty();
  if (in.conditioned && has_history && in.startofprev >= 0) {
    prompt->push_back(in.startofprev);
    if (in.all_segments) prompt->insert(prompt->end(), context.begin(), context.end());
    // A group that closes with a timestamp pair gives its text up to the first of the two.
    std::vector<int32_t> earlier;
    for (const std::vector<int32_t>& group : *in.history) {
      // With first_timestamp 50364, {50364, 400, 50464, 50464} loses its last id, while {50364,
      // 400, 50464} stays whole because 400 is text.
      const bool pair_end = group.size() >= 3 && group[group.size() - 2] >= in.first_timestamp;
      earlier.insert(earlier.end(), group.begin(), pair_end ? group.end() - 1 : group.end());
    }
    // The budget trims only the history; context added above is not counted.
    const size_t keep = std::min(earlier.size(), static_cast<size_t>(std::max(in.budget, 0)));
    prompt->insert(prompt->end(), earlier.end() - static_cast<std::ptrdiff_t>(keep), earlier.end());
  } else if (!context.empty() && in.startofprev >= 0 && (in.first_window || in.all_segments)) {
    prompt->push_back(in.startofprev);
    prompt->insert(prompt->end(), context.begin(), context.end());
  }
  *sot_index = static_cast<int32_t>(prompt->size());
  prompt->push_back(in.sot);
  if (in.language >= 0) prompt->push_back(in.language);
  if (in.task >= 0) prompt->push_back(in.task);
  if (!in.timestamps) prompt->push_back(in.no_timestamps);
  if (in.first_window && in.prefix != nullptr) prompt->insert(prompt->end(), in.prefix->begin(), in.prefix->end());
  // A full context leaves no position to decode into: with n_text_ctx 448, 447 ids pass and 448 do
  // not.
  if (static_cast<int64_t>(prompt->size()) >= n_text_ctx) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: prefix length %d exceeds decoder context %lld",
                   static_cast<int>(prompt->size()), static_cast<long long>(n_text_ctx));
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
