// Interface getters of models and of a session's last result.

#include <cstring>

#include "engine/core/arch_ops.h"
#include "engine/core/records.h"

using namespace transcribe;

namespace {

// Gate for the result getters below: until has_result is set, the session's texts and lists are
// reported as empty, whatever they hold.
bool result_ready(const transcribe_session* s) { return s != nullptr && s->has_result; }

// Finds one entry of a result list, or null when there is no result or the index is outside 0 to
// size - 1: with 3 entries, 2 is the last index that works. The pointer leads into the session's
// own vector, so it holds only until that vector changes.
template <class Vec>
const typename Vec::value_type* element(const transcribe_session* s, const Vec& v, int32_t index) {
  if (!result_ready(s) || index < 0 || static_cast<size_t>(index) >= v.size()) return nullptr;
  return &v[static_cast<size_t>(index)];
}

// Common start of the element getters. The caller must set struct_size beforehand, since it is
// read here to refuse records that are too small. Clearing comes before the lookup, so an index
// without an element does not leave an earlier call's values in the record.
template <class T>
transcribe_status check_output(T* out, size_t minimum) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (out->struct_size < minimum) return TRANSCRIBE_ERR_BAD_STRUCT;
  clear_output_record(out);
  return TRANSCRIBE_OK;
}

}  // namespace

extern "C" {

transcribe_status transcribe_model_get_capabilities(const transcribe_model* model,
                                                    transcribe_capabilities* out) {
  if (model == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Both error returns leave the caller's record untouched.
  if (out->struct_size < kMinCapabilities) return TRANSCRIBE_ERR_BAD_STRUCT;
  write_output_record(out, model->capabilities);
  return TRANSCRIBE_OK;
}

// Gives an empty string, not null, when the model, its table or the name is missing, so the result
// can be printed without a check.
const char* transcribe_model_arch_string(const transcribe_model* model) {
  if (model == nullptr || model->ops == nullptr || model->ops->name == nullptr) return "";
  return model->ops->name;
}

// The text belongs to the model: the caller must not free it, nor use it after the model is gone.
const char* transcribe_model_variant_string(const transcribe_model* model) {
  return model != nullptr ? model->variant.c_str() : "";
}

// upload_weights sets this name from ggml's name for the primary back end.
const char* transcribe_model_backend(const transcribe_model* model) {
  return model != nullptr ? model->backend_name.c_str() : "";
}

// Points into the session's string, so copy it before the session is run again or freed. An empty
// string can mean no result as well as an empty transcript.
const char* transcribe_full_text(const transcribe_session* s) {
  return result_ready(s) ? s->text.c_str() : "";
}
const char* transcribe_raw_text(const transcribe_session* s) {
  return result_ready(s) ? s->raw_text.c_str() : "";
}
const char* transcribe_detected_language(const transcribe_session* s) {
  return result_ready(s) ? s->language.c_str() : "";
}
int32_t transcribe_returned_timestamp_kind(const transcribe_session* s) {
  return result_ready(s) ? s->timestamp_kind : 0;
}
// Valid indices for transcribe_get_segment run from 0 to this count - 1; without a result the
// count is 0, so a loop over it does nothing.
int32_t transcribe_n_segments(const transcribe_session* s) {
  return result_ready(s) ? static_cast<int32_t>(s->segments.size()) : 0;
}
int32_t transcribe_n_words(const transcribe_session* s) {
  return result_ready(s) ? static_cast<int32_t>(s->words.size()) : 0;
}
int32_t transcribe_n_tokens(const transcribe_session* s) {
  return result_ready(s) ? static_cast<int32_t>(s->tokens.size()) : 0;
}
int32_t transcribe_n_speaker_segments(const transcribe_session* s) {
  return result_ready(s) ? static_cast<int32_t>(s->speaker_segments.size()) : 0;
}

// TRANSCRIBE_OK does not prove that an element was found: a null session, a missing result and an
// index out of range also return it, with the record only cleared. Callers tell the cases apart by
// comparing the index with transcribe_n_segments.
transcribe_status transcribe_get_segment(const transcribe_session* s, int32_t index,
                                         transcribe_segment* out) {
  transcribe_status st = check_output(out, kMinSegment);
  if (st != TRANSCRIBE_OK || s == nullptr) return st;
  if (const SegmentResult* e = element(s, s->segments, index)) {
    // Filled as a full local record first, because the caller's may be shorter: only kMinSegment
    // bytes are required of it.
    transcribe_segment r;
    transcribe_segment_init(&r);
    r.t0_ms = e->t0_ms;
    r.t1_ms = e->t1_ms;
    r.first_word = e->first_word;
    r.n_words = e->n_words;
    r.first_token = e->first_token;
    r.n_tokens = e->n_tokens;
    // Borrowed from the session's segment, so it lasts no longer than the segment list.
    r.text = e->text.c_str();
    r.speaker_id = e->speaker_id;
    write_output_record(out, r);
  }
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_get_word(const transcribe_session* s, int32_t index, transcribe_word* out) {
  transcribe_status st = check_output(out, kMinWord);
  if (st != TRANSCRIBE_OK || s == nullptr) return st;
  if (const WordResult* e = element(s, s->words, index)) {
    transcribe_word r;
    transcribe_word_init(&r);
    r.t0_ms = e->t0_ms;
    r.t1_ms = e->t1_ms;
    r.seg_index = e->seg_index;
    r.first_token = e->first_token;
    r.n_tokens = e->n_tokens;
    // Borrowed from the session like a segment's text.
    r.text = e->text.c_str();
    write_output_record(out, r);
  }
  return TRANSCRIBE_OK;
}

// Follows the same steps as the segment and word getters, so an index without a token also gives a
// cleared record and TRANSCRIBE_OK.
transcribe_status transcribe_get_token(const transcribe_session* s, int32_t index, transcribe_token* out) {
  transcribe_status st = check_output(out, kMinToken);
  if (st != TRANSCRIBE_OK || s == nullptr) return st;
  if (const TokenResult* e = element(s, s->tokens, index)) {
    transcribe_token r;
    transcribe_token_init(&r);
    r.id = e->id;
    r.p = e->p;
    r.t0_ms = e->t0_ms;
    r.t1_ms = e->t1_ms;
    r.seg_index = e->seg_index;
    r.word_index = e->word_index;
    r.text = e->text.c_str();
    write_output_record(out, r);
  }
  return TRANSCRIBE_OK;
}

// Unlike the other three element getters, this one hands out no text pointer into the session.
transcribe_status transcribe_get_speaker_segment(const transcribe_session* s, int32_t index,
                                                 transcribe_speaker_segment* out) {
  transcribe_status st = check_output(out, kMinSpeakerSegment);
  if (st != TRANSCRIBE_OK || s == nullptr) return st;
  if (const SpeakerSegmentResult* e = element(s, s->speaker_segments, index)) {
    transcribe_speaker_segment r;
    transcribe_speaker_segment_init(&r);
    r.t0_ms = e->t0_ms;
    r.t1_ms = e->t1_ms;
    r.speaker_id = e->speaker_id;
    r.p = e->p;
    write_output_record(out, r);
  }
  return TRANSCRIBE_OK;
}

// Does not ask for has_result, so times can be read from a session without a result. A null
// session is an error here, while the element getters accept it.
transcribe_status transcribe_get_timings(const transcribe_session* s, transcribe_timings* out) {
  if (s == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (out->struct_size < kMinTimings) return TRANSCRIBE_ERR_BAD_STRUCT;
  transcribe_timings r;
  transcribe_timings_init(&r);
  // Load time is kept in the model, so sessions sharing a model report the same value. Converting
  // to float before dividing keeps the fraction: 1500 us gives 1.5 ms.
  r.load_ms = s->model != nullptr ? static_cast<float>(s->model->load_us) / 1000.0f : 0.0f;
  r.mel_ms = static_cast<float>(s->mel_us) / 1000.0f;
  r.encode_ms = static_cast<float>(s->encode_us) / 1000.0f;
  r.decode_ms = static_cast<float>(s->decode_us) / 1000.0f;
  write_output_record(out, r);
  return TRANSCRIBE_OK;
}

}  // extern "C"
