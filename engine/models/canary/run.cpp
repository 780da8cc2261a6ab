// The canary runs: the prompt of special tokens for the task, languages, punctuation and an
// optional transcript prefix; the shared encoder-decoder stages do the rest.
#include <limits>

#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/models/canary/model.h"
#include "engine/tokenizer/prompting.h"

namespace transcribe::canary {
namespace {

// The piece a "canary2" prompt opens with when one vocabulary serves every language, and its
// emotion slot.
constexpr char kWordBoundaryPiece[] = "\xE2\x96\x81";
constexpr char kEmotionPiece[] = "<|emo:undefined|>";

// Sets the session's aborted flag only when the callback returns true; without a callback the run
// goes on. The callback is called anew on each poll, so a poll belongs before work that is worth
// skipping.
bool canary_run_aborted(transcribe_session* s) {
  if (s->abort_callback == nullptr || !s->abort_callback(s->abort_user_data)) return false;
  s->aborted = true;
  return true;
}

// Counts what build_prompt_canary2 emits without building it: nine control and language ids, one
// boundary piece with single_sp, then the prefix. With single_sp and a prefix of 4 tokens that is
// 9 + 1 + 4 = 14. A token added to that prompt must be added here too, or validate_run measures
// the wrong length.
int32_t canary2_prompt_length(const CanaryHparams& hp, size_t prefix_tokens) {
  return 9 + (hp.single_sp ? 1 : 0) + static_cast<int32_t>(prefix_tokens);
}

}  // namespace

// Null params give a transcription from "en" to "en" with punctuation. The target language counts
// only for the translate task: language "de" with target "fr" under another task yields target
// "de", so source and target then agree.
RunRequest run_request(const transcribe_run_params* params) {
  RunRequest r;
  r.source = params != nullptr && params->language != nullptr && *params->language != '\0' ? params->language : "en";
  r.translate = params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE;
  r.target = r.translate && params->target_language != nullptr && *params->target_language != '\0'
                 ? params->target_language
                 : r.source;
  // Only the value 1 turns punctuation off; every other value leaves it on.
  r.punctuation = params == nullptr || params->pnc != 1;
  return r;
}

// Returns five ids, or an empty list when a needed special token has a negative id. The two
// language ids are not checked here, so callers must turn down negative ones first, as run and
// run_batch do.
std::vector<int32_t> build_prompt_canary(const CanaryHparams& hp, int32_t source_id, int32_t target_id,
                                         bool translate, bool punctuation) {
  const CanarySpecialIds& s = hp.special;
  // Differing language ids select the translate token even when the flag is off, provided the
  // vocabulary has that token. Source 10 and target 12 give translate; 10 and 10 without the flag
  // give transcribe.
  const int32_t task = s.translate >= 0 && (translate || target_id != source_id) ? s.translate : s.transcribe;
  const int32_t pnc = punctuation ? s.pnc : s.nopnc;
  if (s.startoftranscript < 0 || task < 0 || pnc < 0) return {};
  return {s.startoftranscript, source_id, task, target_id, pnc};
}

// This format has no task token: a translation shows only in a target id that differs from the
// source id. The order of the ids is part of the format. Language ids are taken as already
// checked.
std::vector<int32_t> build_prompt_canary2(const CanaryModel& m, int32_t source_id, int32_t target_id,
                                          bool punctuation, const std::vector<int32_t>& prefix) {
  const CanarySpecialIds& s = m.hparams.special;
  const int32_t emotion = m.vocab.piece_to_id(kEmotionPiece);
  // Without single_sp the 0 merely gets past the check for negative ids below; it is not put into
  // the prompt.
  const int32_t boundary = m.hparams.single_sp ? m.vocab.piece_to_id(kWordBoundaryPiece) : 0;
  const int32_t pnc = punctuation ? s.pnc : s.nopnc;
  // All lookups are tested before the first id is added, so the caller sees either a complete
  // prompt or an empty one.
  if (s.startofcontext < 0 || s.startoftranscript < 0 || emotion < 0 || boundary < 0 || pnc < 0 || s.noitn < 0 ||
      s.notimestamp < 0 || s.nodiarize < 0) {
    return {};
  }
  std::vector<int32_t> p;
  if (m.hparams.single_sp) p.push_back(boundary);
  for (int32_t id : {s.startofcontext, s.startoftranscript, emotion, source_id, target_id, pnc, s.noitn,
                     s.notimestamp, s.nodiarize}) {
    p.push_back(id);
  }
  p.insert(p.end(), prefix.begin(), prefix.end());
  return p;
}

// Writes the prefix's token ids to `out`, which is cleared first, so a null or empty prefix
// succeeds with no tokens. The target language matters only when the vocabulary is split by
// language.
transcribe_status encode_prefix(const CanaryModel& m, const char* prefix, const std::string& target,
                                std::vector<int32_t>* out) {
  out->clear();
  if (prefix == nullptr || *prefix == '\0') return TRANSCRIBE_OK;
  if (transcribe_status st = reject_control_tokens(m.vocab, prefix, "prefix"); st != TRANSCRIBE_OK) return st;
  // A single shared vocabulary needs no language range, so the bounds span every id from 0 up.
  if (m.hparams.single_sp) {
    return spm_encode(m.vocab, prefix, *out, 0, std::numeric_limits<int32_t>::max(), false);
  }
  // Here each language has its own slice of ids, and encoding must stay within the target's slice.
  // An entry with offset 1000 and size 500 passes the bounds 1000 and 1500.
  const LanguageRange* range = nullptr;
  for (const LanguageRange& r : m.hparams.aggregate) {
    if (r.code == target) range = &r;  // the last matching entry wins
  }
  if (range == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary run: no tokenizer for prefix language '%s'", target.c_str());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  return spm_encode(m.vocab, prefix, *out, range->offset, range->offset + range->size, true);
}

// Finds a prefix that cannot be encoded or does not fit before any audio is processed. Formats
// other than "canary2" take no prefix, so there is nothing to check for them.
transcribe_status validate_run(transcribe_session* session, const transcribe_run_params* params) {
  if (session == nullptr || params == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto* s = static_cast<const CanarySession*>(session);
  const auto* m = static_cast<const CanaryModel*>(session->model);
  if (params->prefix == nullptr || *params->prefix == '\0' || m->hparams.prompt_format != "canary2") {
    return TRANSCRIBE_OK;
  }
  std::vector<int32_t> prefix;
  if (transcribe_status st = encode_prefix(*m, params->prefix, run_request(params).target, &prefix);
      st != TRANSCRIBE_OK) {
    return st;
  }
  // The length alone is enough here, so the language ids need not be resolved; run does that
  // itself.
  const int32_t W = canary2_prompt_length(m->hparams, prefix.size());
  const int32_t n_ctx = decoder_context(*s, *m);
  // A prompt that fills the context exactly passes: with n_ctx 100, W = 100 is accepted and W =
  // 101 is refused.
  return W > n_ctx ? prompt_does_not_fit(*m, W, n_ctx, true) : TRANSCRIBE_OK;
}

// Encodes the audio, resolves the languages, builds the prompt and decodes; the first status other
// than OK ends the run. Language errors therefore come back after the encoder stage.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->backend == nullptr || params == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<CanarySession*>(session);
  const auto* m = static_cast<const CanaryModel*>(session->model);
  const CanaryHparams& hp = m->hparams;
  if (canary_run_aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  if (!m->mel.has_value()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Cleared together so that no time from an earlier run on this session remains if a later stage
  // fails.
  s->mel_us = s->encode_us = s->decode_us = 0;
  // Must come before decode_utterance, which receives no samples: the encoder's result can reach
  // it only through the session.
  transcribe_status st = encode_utterance(s, m, samples, n_samples);
  if (st != TRANSCRIBE_OK) return st;

  const RunRequest req = run_request(params);
  const int32_t source_id = language_token_id(hp, req.source.c_str());
  const int32_t target_id = language_token_id(hp, req.target.c_str());
  if (source_id < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary run: source language '%s' has no token id (model supports %zu langs)",
                   req.source.c_str(), hp.languages.size());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (target_id < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary run: target language '%s' has no token id (model supports %zu langs)",
                   req.target.c_str(), hp.languages.size());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  // Both languages may have ids and still not form an offered pair, hence the separate check. A
  // plain transcription skips it.
  if (req.translate && !translation_pair_advertised(hp, req.source.c_str(), req.target.c_str())) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary run: translation pair '%s>%s' is not advertised", req.source.c_str(),
                   req.target.c_str());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  std::vector<int32_t> prompt;
  if (hp.prompt_format == "canary2") {
    std::vector<int32_t> prefix;
    // The prefix is encoded again because validate_run keeps only its length, not the ids.
    if ((st = encode_prefix(*m, params->prefix, req.target, &prefix)) != TRANSCRIBE_OK) return st;
    prompt = build_prompt_canary2(*m, source_id, target_id, req.punctuation, prefix);
  } else if (hp.prompt_format == "canary") {
    prompt = build_prompt_canary(hp, source_id, target_id, req.translate, req.punctuation);
  }
  // Covers two cases: a special token absent from the vocabulary, and a prompt format that neither
  // branch above knows, which leaves the list empty.
  if (prompt.empty()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary run: failed to build prompt for format='%s'", hp.prompt_format.c_str());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return decode_utterance(s, m, params, prompt);
}

// Decodes n utterances under one set of params, so all share source, target and punctuation. The
// checks match those of run, but failures here return a status without a log line.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr ||
      session->model->backend == nullptr || params == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<CanarySession*>(session);
  const auto* m = static_cast<const CanaryModel*>(session->model);
  const CanaryHparams& hp = m->hparams;
  if (!m->mel.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Decided before languages and prompt are resolved, so the serial path gets the caller's
  // arguments untouched.
  if (!takes_batched_path(s, m, n)) return run_batch_serial(session, samples, n_samples, n, params);
  const RunRequest req = run_request(params);
  const int32_t source_id = language_token_id(hp, req.source.c_str());
  const int32_t target_id = language_token_id(hp, req.target.c_str());
  if (source_id < 0 || target_id < 0 ||
      (req.translate && !translation_pair_advertised(hp, req.source.c_str(), req.target.c_str()))) {
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  // One prompt serves every utterance, so a transcript prefix has no place in it.
  std::vector<int32_t> prompt;
  if (hp.prompt_format == "canary2") {
    prompt = build_prompt_canary2(*m, source_id, target_id, req.punctuation, {});
  } else if (hp.prompt_format == "canary") {
    prompt = build_prompt_canary(hp, source_id, target_id, req.translate, req.punctuation);
  }
  if (prompt.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The prompt is complete at this point and is the same for the whole batch; only the audio
  // differs between utterances.
  return run_batch_with_prompt(s, m, samples, n_samples, n, params, prompt);
}

}  // namespace transcribe::canary
