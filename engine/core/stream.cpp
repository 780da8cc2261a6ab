// Stream entry points: parameter checks, the session's stream state, and after every feed and
// at finalize the split of the hypothesis into committed and tentative text.

#include <cstring>
#include <string>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/contain.h"
#include "engine/core/last_error.h"
#include "engine/core/records.h"
#include "engine/core/stream_commit.h"

using namespace transcribe;

namespace {

// Null means either no model or no ops table, so callers need a single null test before they look
// at a hook.
const transcribe_arch_ops* ops_of(const transcribe_session* s) {
  return (s != nullptr && s->model != nullptr) ? s->model->ops : nullptr;
}

// A failed stream is over: its per-stream compute objects go; its result stays readable.
transcribe_status fail_stream(transcribe_session* s, transcribe_status st) {
  s->stream_state = kStreamFailed;
  s->stream_status = st;
  free_run_resources(s);
  return st;
}

// Vocabulary terms as the families receive them: null and empty entries dropped.
std::vector<std::string> vocabulary_terms(const char* const* vocabulary, int32_t n) {
  std::vector<std::string> terms;
  // A null array gives an empty list whatever n says, and a zero or negative n does the same. For
  // example {"alpha", null, ""} with n = 3 yields one term, so the count passed on must come from
  // the result, not from the caller.
  for (int32_t i = 0; vocabulary != nullptr && i < n; ++i) {
    if (vocabulary[i] != nullptr && vocabulary[i][0] != '\0') terms.emplace_back(vocabulary[i]);
  }
  return terms;
}

// Runs every check before it touches the session's result, then copies the caller's strings into
// the session and hands the family pointers to those copies. The order matters: a begin refused by
// a check here returns before reset_result, so the text of an earlier stream is not cleared by it.
transcribe_status begin_checked(transcribe_session* session, const transcribe_run_params* run_params,
                                const transcribe_stream_params* params) {
  if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The size is tested before the record is read; a null record skips the test and is read through
  // the init function instead.
  if (run_params != nullptr && run_params->struct_size < kMinRunParams) return TRANSCRIBE_ERR_BAD_STRUCT;
  transcribe_run_params p = read_input_record(run_params, transcribe_run_params_init);
  p.keep_special_tags = normalize_bool(p.keep_special_tags);
  if (params != nullptr && params->struct_size < kMinStreamParams) return TRANSCRIBE_ERR_BAD_STRUCT;
  transcribe_stream_params sp = read_input_record(params, transcribe_stream_params_init);
  // A record with struct_size 20 keeps its commit_policy but has stable_prefix_agreement_n set to
  // 0; one of 24 or more keeps both.
  if (params != nullptr) {
    // Values beyond a short record are absent, not whatever the defaults hold.
    if (params->struct_size < 20) sp.commit_policy = 0;
    if (params->struct_size < 24) sp.stable_prefix_agreement_n = 0;
  }
  // The unsigned cast lets one comparison cover both ends of the range: -1 becomes 4294967295 and
  // is refused like 3 would be. What passes is a policy of 0 to 2 and an agreement count of 0 to
  // 32.
  if (static_cast<uint32_t>(sp.commit_policy) > 2 || static_cast<uint32_t>(sp.stable_prefix_agreement_n) > 32) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Only a running stream blocks a new one; after a failed or finalized stream, begin works
  // without a reset in between.
  if (session->stream_state == kStreamStreaming) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const transcribe_model* model = session->model;
  const transcribe_arch_ops* ops = ops_of(session);
  // All three hooks are required up front, so a stream is not started that could later be neither
  // fed nor finalized.
  if (model == nullptr || ops == nullptr || !model->capabilities.supports_streaming || ops->stream_begin == nullptr ||
      ops->stream_feed == nullptr || ops->stream_finalize == nullptr) {
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }
  if (transcribe_status st = validate_run_params(session, p); st != TRANSCRIBE_OK) return st;
  if (p.task == TRANSCRIBE_TASK_TRANSLATE || p.task == TRANSCRIBE_TASK_INSTRUCT) {
    return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
  }
  if (p.prefix != nullptr && p.prefix[0] != '\0') {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_stream_begin: a transcript prefix is not accepted for streaming");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The size field is copied out first, because the rest of the header may be read only once the
  // caller has declared at least that many bytes. memcpy also avoids relying on the alignment of
  // the caller's block.
  if (sp.ext != nullptr) {
    transcribe_ext_header header;
    std::memcpy(&header.struct_size, sp.ext, sizeof header.struct_size);
    if (header.struct_size < kExtHeaderBytes) return TRANSCRIBE_ERR_BAD_STRUCT;
    std::memcpy(&header, sp.ext, sizeof header);
    if (ops->supports_ext == nullptr || !ops->supports_ext(model, kExtForStream, header.type)) {
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  warn_unsupported_switches(model, p);
  if (transcribe_status st = sanitize_prompting(model, p); st != TRANSCRIBE_OK) return st;
  if (ops->stream_validate != nullptr) {
    if (transcribe_status st = ops->stream_validate(session, &p, &sp); st != TRANSCRIBE_OK) return st;
  }

  // From here on the session changes. The flags and timings are cleared too, so nothing from an
  // earlier run counts towards this stream.
  session->reset_result();
  session->aborted = false;
  session->truncated = false;
  session->repetition_stopped = false;
  session->mel_us = session->encode_us = session->decode_us = 0;
  session->stream_state = kStreamStreaming;
  session->commit_policy = sp.commit_policy;
  session->stable_prefix_agreement_n = sp.stable_prefix_agreement_n;

  session->stream_language = p.language != nullptr ? p.language : "";
  session->stream_target_language = p.target_language != nullptr ? p.target_language : "";
  session->stream_vocabulary = vocabulary_terms(p.vocabulary, p.n_vocabulary);
  session->stream_vocabulary_ptrs.clear();
  // The pointers are taken only once stream_vocabulary is complete: a vector that grows moves its
  // strings, and a short string kept inside its object would leave a dangling c_str().
  for (const std::string& t : session->stream_vocabulary) session->stream_vocabulary_ptrs.push_back(t.c_str());
  session->stream_prompt = p.prompt != nullptr ? p.prompt : "";

  // The family may keep these pointers for the whole stream: they point into the session.
  transcribe_run_params family = p;
  // Null is passed on as null although the session's copy is then an empty string, so the family
  // can still tell an absent value from an empty one.
  family.language = p.language != nullptr ? session->stream_language.c_str() : nullptr;
  family.target_language = p.target_language != nullptr ? session->stream_target_language.c_str() : nullptr;
  family.prompt = p.prompt != nullptr ? session->stream_prompt.c_str() : nullptr;
  family.vocabulary = session->stream_vocabulary_ptrs.empty() ? nullptr : session->stream_vocabulary_ptrs.data();
  family.n_vocabulary = static_cast<int32_t>(session->stream_vocabulary_ptrs.size());
  family.ext = nullptr;
  family.prefix = nullptr;

  transcribe_status st = ops->stream_begin(session, &family, &sp);
  if (st != TRANSCRIBE_OK) return fail_stream(session, st);
  return TRANSCRIBE_OK;
}

}  // namespace

extern "C" {

transcribe_status transcribe_stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                                          const transcribe_stream_params* params) {
  ErrorCapture capture(session);
  return capture.finish(
      contain("transcribe_stream_begin", [&] { return begin_checked(session, run_params, params); }));
}

transcribe_status transcribe_stream_feed(transcribe_session* session, const float* samples, int32_t n_samples,
                                         transcribe_stream_update* update) {
  ErrorCapture capture(session);
  return capture.finish(contain("transcribe_stream_feed", [&]() -> transcribe_status {
    // The update record is checked and cleared before the session is looked at, so a call refused
    // below still leaves the caller a cleared record rather than old values.
    if (update != nullptr) {
      if (update->struct_size < kMinStreamUpdate) return TRANSCRIBE_ERR_BAD_STRUCT;
      clear_output_record(update);
    }
    // An empty chunk is an invalid argument, not a no-op, and so is feeding after a failure or a
    // finalize.
    if (session == nullptr || samples == nullptr || n_samples < 1 || session->stream_state != kStreamStreaming) {
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const transcribe_arch_ops* ops = ops_of(session);
    if (ops == nullptr || ops->stream_feed == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    // Taken before the hook runs, since it may change all three; the text is a real copy, as a
    // reference would show the new text afterwards.
    const int32_t revision_before = session->revision;
    const std::string text_before = session->text;
    const bool has_result_before = session->has_result;
    transcribe_status st = ops->stream_feed(session, samples, n_samples, update);
    if (st != TRANSCRIBE_OK) return fail_stream(session, st);
    // The commit split must precede update_stream_record, which needs the change it returns; false
    // marks a stream that is still open.
    CommitChange change = update_commit(session, false);
    if (session->commit_policy == 1) session->commit_hints[0] = session->commit_hints[1] = session->commit_hints[2] = 0;
    update_stream_record(session, update, revision_before, text_before, has_result_before, change);
    // Has to follow update_stream_record, which could otherwise fill the field again.
    if (session->commit_policy == 1 && update != nullptr) update->audio_committed_ms = 0;
    return TRANSCRIBE_OK;
  }));
}

transcribe_status transcribe_stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  ErrorCapture capture(session);
  return capture.finish(contain("transcribe_stream_finalize", [&]() -> transcribe_status {
    if (update != nullptr) {
      if (update->struct_size < kMinStreamUpdate) return TRANSCRIBE_ERR_BAD_STRUCT;
      clear_output_record(update);
    }
    if (session == nullptr || session->stream_state != kStreamStreaming) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const transcribe_arch_ops* ops = ops_of(session);
    if (ops == nullptr || ops->stream_finalize == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    const int32_t revision_before = session->revision;
    const std::string text_before = session->text;
    const bool has_result_before = session->has_result;
    transcribe_status st = ops->stream_finalize(session, update);
    // Set before the status is tested, so a finalize that fails in the hook is reported as final
    // as well.
    if (update != nullptr) update->is_final = true;
    if (st != TRANSCRIBE_OK) return fail_stream(session, st);
    CommitChange change = update_commit(session, true);
    update_stream_record(session, update, revision_before, text_before, has_result_before, change);
    // The result is not reset here, so the text stays readable until the next begin or reset.
    session->stream_state = kStreamFinalized;
    free_run_resources(session);
    return TRANSCRIBE_OK;
  }));
}

void transcribe_stream_reset(transcribe_session* session) {
  if (session == nullptr) return;
  const transcribe_arch_ops* ops = ops_of(session);
  if (ops != nullptr && ops->stream_reset != nullptr) {
    // Exceptions must not cross the C interface, and with no status to return the log is the only
    // report.
    try {
      ops->stream_reset(session);
    } catch (const std::exception& e) {
      transcribe_log(TRANSCRIBE_LOG_WARN, "%s: caught backend exception during teardown: %s",
                     "transcribe_stream_reset", e.what());
      return;
    } catch (...) {
      transcribe_log(TRANSCRIBE_LOG_WARN, "%s: caught unknown backend exception during teardown",
                     "transcribe_stream_reset");
      return;
    }
  }
  free_run_resources(session);
  session->reset_result();
  session->stream_state = kStreamIdle;
  session->aborted = false;
}

transcribe_status transcribe_stream_get_text(const transcribe_session* session, transcribe_stream_text* out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (out->struct_size < kMinStreamText) return TRANSCRIBE_ERR_BAD_STRUCT;
  transcribe_stream_text r;
  transcribe_stream_text_init(&r);
  // With a null session or no result yet, the caller still gets valid empty strings with these
  // three pointers.
  r.text = r.committed = r.tentative = "";
  if (session != nullptr && session->has_result) {
    // The pointers borrow the session's own strings, so a later feed, finalize, begin or reset can
    // invalidate them; a caller that needs the text longer must copy it.
    r.text = session->text.c_str();
    r.text_len = session->text.size();
    r.committed = session->committed.c_str();
    r.committed_len = session->committed.size();
    r.tentative = session->tentative.c_str();
    r.tentative_len = session->tentative.size();
    // Capped so that the offset cannot pass the end of the text: with 14 committed bytes and a
    // text of 10, it reports 10.
    r.committed_bytes_in_text = std::min(session->committed_bytes, session->text.size());
  }
  write_output_record(out, r);
  return TRANSCRIBE_OK;
}

}  // extern "C"
