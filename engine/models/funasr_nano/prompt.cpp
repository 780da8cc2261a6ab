/*
 * Turns a run's vocabulary terms, language and normalisation switch into the token ids of one chat
 * prompt with a gap of zero ids for the audio. build_prompt_tokens joins the system text, the
 * hot-word text and the instruction into one string, sends it through encode_chat_text, notes
 * where the gap starts and then appends the closing markup. The hot-word text is an input, so
 * build_hotword_context has to run first and settle its token budget before the prompt exists.
 */
#include "engine/models/funasr_nano/prompt.h"

#include "engine/models/funasr_nano/names.h"

namespace transcribe::funasr_nano {

transcribe_status build_hotword_context(const Tokenizer& tok, const transcribe_run_params* params, int32_t budget,
                                        const char* label, ContextTokens* out) {
  const VocabularyFormat format{.lead = names::kHotwordHeader,
                                .separator = names::kHotwordSeparator,
                                .trail = names::kHotwordTrailer};
  *out = ContextTokens{};
  return build_context_tokens(tok, collect_vocabulary_terms(params), format, "", budget, label, *out);
}

transcribe_status encode_chat_text(const Tokenizer& tok, int32_t im_start, int32_t im_end, const std::string& text,
                                   std::vector<int32_t>* ids) {
  const std::string start = names::kImStart, end = names::kImEnd;
  size_t at = 0;
  std::vector<int32_t> piece;
  const auto encode = [&](size_t from, size_t to) -> transcribe_status {
    // Two adjacent markers, or a marker at either end of the text, leave an empty range that needs
    // no tokenizer call.
    if (to <= from) return TRANSCRIBE_OK;
    piece.clear();
    if (transcribe_status st = tok.encode(std::string_view(text).substr(from, to - from), piece); st != TRANSCRIBE_OK) {
      return st;
    }
    ids->insert(ids->end(), piece.begin(), piece.end());
    return TRANSCRIBE_OK;
  };
  while (at < text.size()) {
    const size_t s = text.find(start, at), e = text.find(end, at);
    // A marker that is not found gives npos, the largest size_t, so the minimum picks the one that
    // exists; npos here means neither is left.
    const size_t next = std::min(s, e);
    if (next == std::string::npos) break;
    if (transcribe_status st = encode(at, next); st != TRANSCRIBE_OK) return st;
    const bool is_start = next == s;
    ids->push_back(is_start ? im_start : im_end);
    at = next + (is_start ? start.size() : end.size());
  }
  return encode(at, text.size());
}

std::string instruction_text(const char* language, bool itn) {
  // A null and an empty language both choose the plain instruction.
  std::string text = language != nullptr && language[0] != '\0'
                         ? std::string(names::kInstructionWithLanguage) + language
                         : std::string(names::kInstruction);
  if (!itn) text += names::kNoNormalisation;
  return text + names::kInstructionEnd;
}

transcribe_status build_prompt_tokens(const Tokenizer& tok, int32_t im_start, int32_t im_end,
                                      const std::string& context_text, const char* language, bool itn,
                                      int32_t n_audio, std::vector<int32_t>* ids, int32_t* audio_start) {
  ids->clear();
  const std::string text = std::string(names::kSystemText) + context_text + instruction_text(language, itn);
  if (transcribe_status st = encode_chat_text(tok, im_start, im_end, text, ids); st != TRANSCRIBE_OK) return st;
  *audio_start = static_cast<int32_t>(ids->size());
  // A negative count cast to size_t would become huge, so it is clamped to 0 and inserts nothing.
  ids->insert(ids->end(), static_cast<size_t>(std::max(n_audio, 0)), 0);
  return encode_chat_text(tok, im_start, im_end, names::kClosingText, ids);
}

}  // namespace transcribe::funasr_nano
