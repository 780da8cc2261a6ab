// The cohere runs: a fixed ten-piece prompt for the run's language; canary's encoder-decoder
// stages do the rest.
#include <string>

#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/models/cohere/model.h"

namespace transcribe::cohere {
namespace {

// Without a callback the answer is false. A true answer from the callback is also stored in
// s->aborted, so the session still shows the abort after the run has returned; nothing here resets
// the flag.
bool cohere_run_aborted(transcribe_session* s) {
  if (s->abort_callback == nullptr || !s->abort_callback(s->abort_user_data)) return false;
  s->aborted = true;
  return true;
}

}  // namespace

transcribe_status build_prompt(const CohereModel& m, const char* language, std::vector<int32_t>* out) {
  // The language is not checked against a list. "de" becomes "<|de|>", and a language the
  // vocabulary lacks fails in the lookup below.
  const std::string lang = "<|" + std::string(language != nullptr ? language : "en") + "|>";
  // The order is part of the prompt. An eleventh piece would not compile, but a shorter list
  // would: the remaining entries become empty strings and are looked up like the others.
  const std::string pieces[kPromptLength] = {"\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>",
                                             "<|emo:undefined|>", lang, lang, "<|pnc|>", "<|noitn|>",
                                             "<|notimestamp|>", "<|nodiarize|>"};
  // After an error the vector holds the ids found before the failing piece, so callers use it only
  // when the status is OK.
  out->clear();
  for (const std::string& piece : pieces) {
    const int32_t id = m.vocab.piece_to_id(piece);
    if (id < 0) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere run: unknown prompt token '%s'", piece.c_str());
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // The embedding may hold fewer rows than the tokenizer has pieces.
    if (id >= m.net.vocab) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere run: prompt token '%s' (id %d) is outside the %d-row token embedding",
                     piece.c_str(), id, m.net.vocab);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    out->push_back(id);
  }
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->backend == nullptr || params == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The cast is unchecked: the session and its model must be the cohere types, which the caller
  // ensures by dispatching through this family's operations.
  auto* s = static_cast<CohereSession*>(session);
  const auto* m = static_cast<const CohereModel*>(session->model);
  if (cohere_run_aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  if (!m->mel.has_value()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere run: model has no MelFrontend (load skipped?)");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The timings are cleared before the stages start, so a run that fails midway does not show the
  // previous run's numbers.
  s->mel_us = s->encode_us = s->decode_us = 0;
  transcribe_status st = canary::encode_utterance(s, m, samples, n_samples);
  if (st != TRANSCRIBE_OK) return st;
  std::vector<int32_t> prompt;
  if ((st = build_prompt(*m, params->language, &prompt)) != TRANSCRIBE_OK) return st;
  return canary::decode_utterance(s, m, params, prompt);
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr ||
      session->model->backend == nullptr || params == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<CohereSession*>(session);
  const auto* m = static_cast<const CohereModel*>(session->model);
  if (!m->mel.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The serial path gets the untyped session and the run parameters, not a prompt. On the batched
  // path one prompt serves all n utterances, as they share the language in params, and a bad
  // language fails before any audio is processed.
  if (!canary::takes_batched_path(s, m, n)) return canary::run_batch_serial(session, samples, n_samples, n, params);
  std::vector<int32_t> prompt;
  if (transcribe_status st = build_prompt(*m, params->language, &prompt); st != TRANSCRIBE_OK) return st;
  return canary::run_batch_with_prompt(s, m, samples, n_samples, n, params, prompt);
}

}  // namespace transcribe::cohere
