// Sessions and the offline run path: parameter validation shared with streams, then dispatch
// to the family.

#include <atomic>
#include <cstdio>
#include <cstring>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/contain.h"
#include "engine/core/last_error.h"
#include "engine/core/records.h"
#include "engine/core/thread_count.h"

namespace transcribe {
namespace {

// The hook through which prompt texts are checked; while it is null, sanitize_prompting skips that
// step.
std::atomic<ControlTokenCheck> g_control_check{nullptr};

// Puts requests on a scale where a larger number means finer timestamps, so they can be compared
// with what a model offers. AUTO has no rank and falls to -1; validate_run_params tests for it
// first.
int timestamp_rank_request(int32_t t) {
  switch (t) {
    case TRANSCRIBE_TIMESTAMPS_NONE: return 0;
    case TRANSCRIBE_TIMESTAMPS_SEGMENT: return 1;
    case TRANSCRIBE_TIMESTAMPS_WORD: return 2;
    case TRANSCRIBE_TIMESTAMPS_TOKEN: return 3;
    default: return -1;
  }
}

// The same scale for the model's finest kind. A value without a rank gives -1, which is below
// NONE's 0, so such a model refuses each explicit request, NONE included, and accepts only AUTO.
int timestamp_rank_model(int32_t t) {
  switch (t) {
    case 0: return 0;
    case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    default: return -1;
  }
}

// Exact, case-sensitive match. Null entries are skipped and a count of zero gives false, but
// `value` itself must not be null.
bool in_list(const char* value, int32_t n, const char* const* list) {
  for (int32_t i = 0; i < n; ++i) {
    if (list[i] != nullptr && std::strcmp(list[i], value) == 0) return true;
  }
  return false;
}

// `bit` is a position, not a mask: 3 tests the value 8.
bool has_feature(const transcribe_model* model, int bit) { return (model->features >> bit) & 1u; }

// Does not return null, so the result can go straight to a %s.
const char* arch_label(const transcribe_model* model) {
  if (model->ops != nullptr && model->ops->name != nullptr && model->ops->name[0] != '\0') {
    return model->ops->name;
  }
  return "(unknown)";
}

// Hands the status back so a check can log its reason and return in one statement.
transcribe_status refuse(transcribe_status st, const char* reason) {
  transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_run: %s", reason);
  return st;
}

}  // namespace

// The release store pairs with the acquire load in sanitize_prompting. Passing null turns the
// check off again.
void set_control_token_check(ControlTokenCheck check) {
  g_control_check.store(check, std::memory_order_release);
}

// An empty pair list means no restriction. Otherwise both languages are needed and their joined
// form must be listed: "de" and "en" are looked up as "de>en".
bool translation_pair_allowed(const transcribe_model* model, const char* source, const char* target) {
  if (model->translation_pairs.empty()) return true;
  if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0') return false;
  std::string pair = std::string(source) + ">" + target;
  for (const std::string& p : model->translation_pairs) {
    if (p == pair) return true;
  }
  return false;
}

// Only reads its arguments, and the session must have a model. The order of the checks is visible
// to callers, since the first failing one decides the status.
transcribe_status validate_run_params(const transcribe_session* session,
                                      const transcribe_run_params& p) {
  // As unsigned, a negative value becomes very large, so one upper bound covers both ends: -1
  // turns into 4294967295 and fails `> 2`.
  auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  if (u(p.task) > 2 || u(p.timestamps) > 4 || u(p.pnc) > 2 || u(p.itn) > 2 || u(p.diarize) > 2) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const transcribe_model* model = session->model;
  const transcribe_capabilities& caps = model->capabilities;
  // With segments as the model's finest kind (rank 1), a request for words (rank 2) is refused,
  // while NONE (0) and SEGMENT (1) pass.
  if (p.timestamps != TRANSCRIBE_TIMESTAMPS_AUTO &&
      timestamp_rank_request(p.timestamps) > timestamp_rank_model(caps.max_timestamp_kind)) {
    return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
  }
  // A model without a language list accepts any language here. An empty string is not null, so it
  // is looked up like any other value and refused unless listed.
  if (p.language != nullptr && caps.n_languages > 0 && caps.languages != nullptr &&
      !in_list(p.language, caps.n_languages, caps.languages)) {
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  // The target matters only for translation; a transcription request that carries one is not
  // refused for it here.
  if (p.task == TRANSCRIBE_TASK_TRANSLATE && p.target_language != nullptr) {
    if (caps.n_translate_target_languages > 0 && caps.translate_target_languages != nullptr &&
        !in_list(p.target_language, caps.n_translate_target_languages, caps.translate_target_languages)) {
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    // Without a source language there is no pair to look up, so only the target list applies.
    if (p.language != nullptr && !translation_pair_allowed(model, p.language, p.target_language)) {
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
  }
  if (p.n_vocabulary < 0 || (p.n_vocabulary > 0 && p.vocabulary == nullptr)) {
    return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT, "vocabulary is NULL or n_vocabulary is negative");
  }
  // sanitize_prompting passes each entry on to the control-token check, so null entries have to be
  // ruled out here.
  for (int32_t i = 0; i < p.n_vocabulary; ++i) {
    if (p.vocabulary[i] == nullptr) return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT, "vocabulary has a NULL entry");
  }
  // An empty prefix counts as no prefix; sanitize_prompting later turns it into null.
  const bool has_prefix = p.prefix != nullptr && p.prefix[0] != '\0';
  // Instruct requests are let through so that the block below can refuse the prefix with its own
  // message.
  if (has_prefix && p.task != TRANSCRIBE_TASK_INSTRUCT && !has_feature(model, TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX)) {
    return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                  "this model does not support a transcript prefix (TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX)");
  }
  if (p.task == TRANSCRIBE_TASK_INSTRUCT) {
    // The feature is tested before the prompt, so a model without instruct support reports the
    // unsupported task even when the prompt is missing too.
    if (!has_feature(model, TRANSCRIBE_FEATURE_INSTRUCT)) {
      return refuse(TRANSCRIBE_ERR_UNSUPPORTED_TASK,
                    "this model does not support TRANSCRIBE_TASK_INSTRUCT (TRANSCRIBE_FEATURE_INSTRUCT)");
    }
    if (p.prompt == nullptr || p.prompt[0] == '\0') {
      return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT, "TRANSCRIBE_TASK_INSTRUCT requires a non-empty prompt");
    }
    // Unlike the prefix, an empty but non-null target counts as given and is refused.
    if (p.target_language != nullptr) {
      return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT, "TRANSCRIBE_TASK_INSTRUCT does not take a target_language");
    }
    // Relies on NONE and AUTO being the lowest values of the enumeration.
    if (p.timestamps > TRANSCRIBE_TIMESTAMPS_AUTO) {
      return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT, "TRANSCRIBE_TASK_INSTRUCT supports timestamps NONE or AUTO only");
    }
    if (has_prefix) {
      return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT, "a transcript prefix is not supported with TRANSCRIBE_TASK_INSTRUCT");
    }
  }
  return TRANSCRIBE_OK;
}

// Only logs. The run goes on with the switches as the caller set them.
void warn_unsupported_switches(const transcribe_model* model, const transcribe_run_params& p) {
  struct Switch {
    int32_t value;
    int bit;
    const char* what;
    const char* control;
    const char* feature;
  };
  const Switch switches[] = {
      {p.pnc, TRANSCRIBE_FEATURE_PNC, "pnc", "pnc control", "TRANSCRIBE_FEATURE_PNC"},
      {p.itn, TRANSCRIBE_FEATURE_ITN, "itn", "itn control", "TRANSCRIBE_FEATURE_ITN"},
      {p.diarize, TRANSCRIBE_FEATURE_DIARIZATION, "diarize", "diarization control",
       "TRANSCRIBE_FEATURE_DIARIZATION"},
  };
  const char* name = arch_label(model);
  const char* variant = model->variant.empty() ? "(unknown)" : model->variant.c_str();
  for (const Switch& s : switches) {
    // 0 leaves the choice to the model and needs no warning. 1 (OFF) and 2 (ON) both warn, because
    // a model without the control can honour neither.
    if (s.value == 0 || has_feature(model, s.bit)) continue;
    char line[512];
    // Cuts the message at 511 characters plus the terminator, so a very long name or variant costs
    // the end of the line, not memory.
    std::snprintf(line, sizeof line,
                  "transcribe_run: caller requested %s=%s but model '%s' (variant '%s') does not "
                  "support %s; output will use the model's default behavior. Use "
                  "transcribe_model_supports(model, %s) to pre-check.",
                  s.what, s.value == 2 ? "ON" : "OFF", name, variant, s.control, s.feature);
    log_route(TRANSCRIBE_LOG_WARN, line);
  }
}

// Edits the run's private copy in place, so the family sees only what is left. It must follow
// validate_run_params, which has already refused null vocabulary entries and unsupported prefixes;
// unsupported vocabulary and prompts are merely dropped here.
transcribe_status sanitize_prompting(const transcribe_model* model, transcribe_run_params& p) {
  const char* label = arch_label(model);
  if (p.n_vocabulary > 0 && !has_feature(model, TRANSCRIBE_FEATURE_VOCABULARY)) {
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "transcribe_run: model '%s' does not support vocabulary; ignoring %d term(s). Use "
                   "transcribe_model_supports(model, TRANSCRIBE_FEATURE_VOCABULARY) to pre-check.",
                   label, p.n_vocabulary);
    p.vocabulary = nullptr;
    p.n_vocabulary = 0;
  }
  // Empty becomes null, so the code below needs one test for an absent prompt.
  if (p.prompt != nullptr && p.prompt[0] == '\0') p.prompt = nullptr;
  // For an instruct run the prompt is the instruction itself and does not need the context-prompt
  // feature.
  if (p.prompt != nullptr && p.task != TRANSCRIBE_TASK_INSTRUCT &&
      !has_feature(model, TRANSCRIBE_FEATURE_CONTEXT_PROMPT)) {
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "transcribe_run: model '%s' has no context-prompt slot; ignoring prompt. Use "
                   "transcribe_model_supports(model, TRANSCRIBE_FEATURE_CONTEXT_PROMPT) to pre-check, or "
                   "TRANSCRIBE_TASK_INSTRUCT on models with TRANSCRIBE_FEATURE_INSTRUCT.",
                   label);
    p.prompt = nullptr;
  }
  if (p.prefix != nullptr && p.prefix[0] == '\0') p.prefix = nullptr;
  const Tokenizer* tok = model->tokenizer();
  ControlTokenCheck check = g_control_check.load(std::memory_order_acquire);
  // Without a tokenizer or an installed check the texts pass unexamined.
  if (tok == nullptr || check == nullptr) return TRANSCRIBE_OK;
  // Comes after the dropping above, so a text that is ignored anyway cannot fail the run. The
  // first status other than OK ends the checks.
  for (int32_t i = 0; i < p.n_vocabulary; ++i) {
    transcribe_status st = check(tok, p.vocabulary[i], "vocabulary");
    if (st != TRANSCRIBE_OK) return st;
  }
  if (p.prompt != nullptr) {
    transcribe_status st = check(tok, p.prompt, "prompt");
    if (st != TRANSCRIBE_OK) return st;
  }
  if (p.prefix != nullptr) {
    transcribe_status st = check(tok, p.prefix, "prefix");
    if (st != TRANSCRIBE_OK) return st;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe

using namespace transcribe;

namespace {

void destroy_session(transcribe_session* session) {
  if (session == nullptr) return;
  // Read before the session is deleted, as both fields are gone afterwards. The model goes last,
  // so it still exists while the session's destructor runs.
  const transcribe_model* owned = session->owns_model ? session->model : nullptr;
  delete session;
  delete const_cast<transcribe_model*>(owned);
}

// Checks and dispatch; `started` turns true once the checks have passed.
transcribe_status checked_run(transcribe_session* session, const float* samples, int32_t n_samples,
                              const transcribe_run_params* params, bool* started) {
  if (session == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Tested before the record is copied, so a non-null record supplies at least its first 68 bytes.
  // Null parameters are allowed and mean the defaults.
  if (params != nullptr && params->struct_size < kMinRunParams) return TRANSCRIBE_ERR_BAD_STRUCT;
  // The copy is shallow: later edits do not reach the caller's record, but the strings and arrays
  // it points to remain the caller's and must live through the run.
  transcribe_run_params p = read_input_record(params, transcribe_run_params_init);
  p.keep_special_tags = normalize_bool(p.keep_special_tags);
  // Refused before anything is reset, so an active stream keeps its state and its committed text.
  if (session->stream_state == kStreamStreaming) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const transcribe_model* model = session->model;
  if (p.ext != nullptr && model != nullptr && model->ops != nullptr) {
    size_t ext_size = 0;
    // Only the size field is read at first; the full header is copied once that size is known to
    // cover it. A declared size of 15 is refused and 16 passes.
    std::memcpy(&ext_size, p.ext, sizeof ext_size);
    if (ext_size < kExtHeaderBytes) return TRANSCRIBE_ERR_BAD_STRUCT;
    transcribe_ext_header header;
    std::memcpy(&header, p.ext, sizeof header);
    // A family without this hook accepts no extension at all.
    if (model->ops->supports_ext == nullptr || !model->ops->supports_ext(model, kExtForRun, header.type)) {
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  // A session without a model skips the checks, is reset, and ends in NOT_IMPLEMENTED below.
  if (model != nullptr) {
    transcribe_status st = validate_run_params(session, p);
    if (st != TRANSCRIBE_OK) return st;
    warn_unsupported_switches(model, p);
    if (p.task == TRANSCRIBE_TASK_TRANSLATE && !model->capabilities.supports_translate) {
      return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    }
    st = sanitize_prompting(model, p);
    if (st != TRANSCRIBE_OK) return st;
    // The family's own check sees the cleaned parameters and can still refuse while the previous
    // result's tokens and text are intact.
    if (model->ops != nullptr && model->ops->validate_run != nullptr) {
      st = model->ops->validate_run(session, &p);
      if (st != TRANSCRIBE_OK) return st;
    }
  }
  *started = true;
  // From here the previous result is gone. The returns above leave it in place, apart from the
  // utterances, which transcribe_run clears beforehand.
  session->reset_result();
  session->aborted = false;
  session->truncated = false;
  session->repetition_stopped = false;
  session->stream_state = kStreamIdle;
  session->mel_us = session->encode_us = session->decode_us = 0;
  if (model == nullptr || model->ops == nullptr || model->ops->run == nullptr) {
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }
  return model->ops->run(session, samples, n_samples, &p);
}

}  // namespace

extern "C" {

// Sessions keep a plain pointer to their model, so they have to be freed first. A model owned by
// its session is deleted with that session and must not be passed here. Null is accepted.
void transcribe_model_free(transcribe_model* model) { delete model; }

transcribe_status transcribe_session_init(const transcribe_model* model,
                                          const transcribe_session_params* params,
                                          transcribe_session** out) {
  ErrorCapture capture;
  transcribe_status st = contain("transcribe_session_init", [&]() -> transcribe_status {
    // Past this test *out is cleared at once. Otherwise an early return would leave the caller's
    // old pointer there, and the cleanup below would destroy it as if it were a new session.
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (params != nullptr && params->struct_size < kMinSessionParams) return TRANSCRIBE_ERR_BAD_STRUCT;
    transcribe_session_params p = read_input_record(params, transcribe_session_params_init);
    if (p.n_threads < 0 || static_cast<uint32_t>(p.kv_type) > 2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // context_limit ends at byte 20 of the record, so a shorter record did not set it.
    if (p.struct_size >= 20 && p.context_limit < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (model->ops == nullptr || model->ops->session_init == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    // Opens the window over which the first run's thread count and spin see the machine's load.
    (void)busy_elsewhere();
    return model->ops->session_init(model, &p, out);
  });
  // A family may store its session and then fail. The session is destroyed here, so an error
  // always comes with a null *out when `out` was given.
  if (st != TRANSCRIBE_OK && out != nullptr && *out != nullptr) {
    destroy_session(*out);
    *out = nullptr;
  }
  return capture.finish(st);
}

void transcribe_session_free(transcribe_session* session) { destroy_session(session); }

transcribe_status transcribe_run(transcribe_session* session, const float* samples, int32_t n_samples,
                                 const transcribe_run_params* params) {
  ErrorCapture capture(session);
  bool started = false;
  transcribe_status st = contain("transcribe_run", [&]() -> transcribe_status {
    // Happens before the checks, so even a run refused for its parameters drops the old
    // utterances. A null pointer or an empty input leaves them alone.
    if (session != nullptr && samples != nullptr && n_samples > 0) session->utterances.clear();
    return checked_run(session, samples, n_samples, params, &started);
  });
  // A refused call skips the cleanup, so an active stream keeps its resources. `started` can be
  // true only for a non-null session, which makes the dereferences below valid.
  if (started) {
    // Also after a family failure or exception: per-run objects never outlive the run.
    contain("transcribe_run", [&] {
      free_run_resources(session);
      session->after_run();
      return TRANSCRIBE_OK;
    });
  }
  // Reports the run's own status; the status of the cleanup is not passed on.
  return capture.finish(st);
}

}  // extern "C"
