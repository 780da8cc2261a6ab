// Stream entry points. No family of this build can stream yet, so a stream never opens; the
// argument checks and the closed-stream answers are the ones every family will share.

#include "engine/core/arch_ops.h"
#include "engine/core/contain.h"
#include "engine/core/records.h"

using namespace transcribe;

namespace {

bool can_stream(const transcribe_model* model) {
  const transcribe_arch_ops* ops = model != nullptr ? model->ops : nullptr;
  return ops != nullptr && ops->stream_begin != nullptr && ops->stream_feed != nullptr &&
         ops->stream_finalize != nullptr && model->capabilities.supports_streaming;
}

}  // namespace

extern "C" {

transcribe_status transcribe_stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                                          const transcribe_stream_params* params) {
  return contain("transcribe_stream_begin", [&]() -> transcribe_status {
    if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (run_params != nullptr && run_params->struct_size < kMinRunParams) return TRANSCRIBE_ERR_BAD_STRUCT;
    if (params != nullptr && params->struct_size < kMinStreamParams) return TRANSCRIBE_ERR_BAD_STRUCT;
    transcribe_stream_params sp = read_input_record(params, transcribe_stream_params_init);
    if (static_cast<uint32_t>(sp.commit_policy) > 2 || static_cast<uint32_t>(sp.stable_prefix_agreement_n) > 32) {
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (session->stream_state == kStreamStreaming) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (!can_stream(session->model)) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    // The streaming driver lands with the first streaming family.
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  });
}

transcribe_status transcribe_stream_feed(transcribe_session* session, const float* samples, int32_t n_samples,
                                         transcribe_stream_update* update) {
  return contain("transcribe_stream_feed", [&]() -> transcribe_status {
    if (update != nullptr && update->struct_size < kMinStreamUpdate) return TRANSCRIBE_ERR_BAD_STRUCT;
    if (session == nullptr || session->stream_state != kStreamStreaming || samples == nullptr || n_samples <= 0) {
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  });
}

transcribe_status transcribe_stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  return contain("transcribe_stream_finalize", [&]() -> transcribe_status {
    if (update != nullptr && update->struct_size < kMinStreamUpdate) return TRANSCRIBE_ERR_BAD_STRUCT;
    if (session == nullptr || session->stream_state != kStreamStreaming) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  });
}

void transcribe_stream_reset(transcribe_session* session) {
  if (session == nullptr) return;
  session->reset_result();
  session->stream_state = kStreamIdle;
}

transcribe_status transcribe_stream_get_text(const transcribe_session* session, transcribe_stream_text* out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (out->struct_size < kMinStreamText) return TRANSCRIBE_ERR_BAD_STRUCT;
  transcribe_stream_text r;
  transcribe_stream_text_init(&r);
  r.text = r.committed = r.tentative = "";
  if (session != nullptr && session->has_result) {
    r.text = session->text.c_str();
    r.text_len = session->text.size();
    r.committed = session->committed.c_str();
    r.committed_len = session->committed.size();
    r.tentative = session->tentative.c_str();
    r.tentative_len = session->tentative.size();
    r.committed_bytes_in_text = std::min(session->committed_bytes, session->text.size());
  }
  write_output_record(out, r);
  return TRANSCRIBE_OK;
}

}  // extern "C"
