#include "engine/models/whisper/run.h"

#include <cstring>
#include <string>

#include "engine/core/log.h"
#include "engine/models/whisper/whisper_ext.h"
#include "engine/tokenizer/prompting.h"

namespace transcribe::whisper {
namespace {

// Without leading and trailing spaces, tabs, carriage returns and line feeds.
std::string_view trim_prompt_space(std::string_view s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool has_text(const char* s) { return s != nullptr && *s != '\0'; }

}  // namespace

bool supports_ext(const transcribe_model* /*model*/, int32_t mode, uint32_t fourcc) {
  return mode == kExtForRun && fourcc == TRANSCRIBE_WHISPER_RUN_EXT_TYPE;
}

transcribe_status encode_prefix(const WhisperModel& m, std::string_view text, std::vector<int32_t>* out) {
  out->clear();
  const std::string_view trimmed = trim_prompt_space(text);
  if (trimmed.empty()) return TRANSCRIBE_OK;
  const std::string spaced = " " + std::string(trimmed);
  if (transcribe_status st = encode_prompting_text(m.vocab, spaced, *out, "prefix"); st != TRANSCRIBE_OK) return st;
  for (int32_t id : *out) {
    if (id < 0 || id >= m.eot_id) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: prefix encodes to special token id %d", id);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status validate_run(transcribe_session* session, const transcribe_run_params* p) {
  if (session == nullptr || p == nullptr || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& m = static_cast<const WhisperModel&>(*session->model);
  const auto* ext = static_cast<const transcribe_whisper_run_ext*>(p->ext);
  if (ext != nullptr) {
    if (transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_WHISPER_RUN_EXT_TYPE, 80); st != TRANSCRIBE_OK) {
      return st;
    }
  }
  const int32_t n_text_ctx = m.hparams.max_target_positions;
  if (has_text(p->prefix)) {
    if (p->timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO");
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    std::vector<int32_t> prefix;
    if (transcribe_status st = encode_prefix(m, p->prefix, &prefix); st != TRANSCRIBE_OK) return st;
    if (prefix.size() >= static_cast<size_t>(n_text_ctx / 2)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: transcript prefix is %zu tokens; the limit is %d",
                     prefix.size(), n_text_ctx / 2 - 1);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  if (ext == nullptr) return TRANSCRIBE_OK;
  const bool ext_prompt = (ext->prompt_tokens != nullptr && ext->n_prompt_tokens > 0) || has_text(ext->initial_prompt);
  if ((!collect_vocabulary_terms(p).empty() || has_text(p->prompt)) && ext_prompt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                   "initial_prompt/prompt_tokens");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Every prompt token reaches the decoder's embedding lookup, which has no row past the
  // vocabulary.
  if (ext->n_prompt_tokens > 0 && ext->prompt_tokens == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: prompt_tokens is null but n_prompt_tokens is %zu",
                   ext->n_prompt_tokens);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  for (size_t i = 0; i < ext->n_prompt_tokens; ++i) {
    const int32_t id = ext->prompt_tokens[i];
    if (!in_vocab(m.hparams, id)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: prompt_tokens[%zu] = %d is outside the vocabulary (vocab_size %d)",
                     i, id, m.hparams.vocab_size);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
