// Status texts, version, record initialisers and the extension-record check.

#include <cstring>

#include "engine/core/model.h"
#include "engine/core/records.h"

// Callers compile these sizes and offsets into their own binaries, so a layout change must stop
// the build here rather than shift fields under them.
static_assert(sizeof(transcribe_model_load_params) == 24);
static_assert(sizeof(transcribe_session_params) == 24);
static_assert(sizeof(transcribe_run_params) == 104);
// The minimum ends right after this four-byte field: offset 64 plus 4 gives 68.
static_assert(offsetof(transcribe_run_params, spec_k_drafts) + 4 == transcribe::kMinRunParams);
static_assert(sizeof(transcribe_stream_params) == 24);
static_assert(sizeof(transcribe_capabilities) == 56);
static_assert(offsetof(transcribe_capabilities, supports_streaming) + 1 ==
              transcribe::kMinCapabilities);
static_assert(sizeof(transcribe_timings) == 24);
static_assert(sizeof(transcribe_stream_update) == 48);
static_assert(sizeof(transcribe_stream_text) == 64);
static_assert(sizeof(transcribe_segment) == 56);
// Here the minimum stops where the field starts, so a 48-byte record is accepted and simply has no
// speaker_id.
static_assert(offsetof(transcribe_segment, speaker_id) == transcribe::kMinSegment);
static_assert(sizeof(transcribe_word) == 48);
static_assert(sizeof(transcribe_token) == 48);
static_assert(sizeof(transcribe_speaker_segment) == 32);
static_assert(sizeof(transcribe_device_info) == 64);
static_assert(sizeof(transcribe_backend_init_params) == 24);
static_assert(sizeof(transcribe_ext_header) == transcribe::kExtHeaderBytes);

namespace {

// Indexed directly by status code, so the order is the mapping: inserting or removing a text in
// the middle shifts the meaning of the codes after it.
constexpr const char* kStatusTexts[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
    "output repetition: decode stopped when the output began repeating itself",
};

// Clears padding along with the fields, then stores the size. The size has to come second because
// the clearing covers struct_size too.
template <class T>
void zero_with_size(T* p) {
  std::memset(static_cast<void*>(p), 0, sizeof(T));
  p->struct_size = sizeof(T);
}

}  // namespace

extern "C" {

const char* transcribe_status_string(int32_t status) {
  // The unsigned cast lets one bound check cover both ends: -1 becomes 4294967295 and gets the
  // unknown text like any code past the table.
  auto code = static_cast<uint32_t>(status);
  if (code >= std::size(kStatusTexts)) return "unknown status";
  return kStatusTexts[code];
}

const char* transcribe_version(void) { return TRANSCRIBE_VERSION_STRING; }

void transcribe_model_load_params_init(transcribe_model_load_params* p) {
  if (p) zero_with_size(p);
}
void transcribe_session_params_init(transcribe_session_params* p) {
  if (p) zero_with_size(p);
}
void transcribe_run_params_init(transcribe_run_params* p) {
  if (!p) return;
  zero_with_size(p);
  // These defaults go in after the zeroing, which would otherwise wipe them.
  p->timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
  p->spec_k_drafts = -1;
}
void transcribe_stream_params_init(transcribe_stream_params* p) {
  if (p) zero_with_size(p);
}
void transcribe_capabilities_init(transcribe_capabilities* p) {
  if (p) zero_with_size(p);
}
void transcribe_timings_init(transcribe_timings* p) {
  if (p) zero_with_size(p);
}
void transcribe_stream_update_init(transcribe_stream_update* p) {
  if (p) zero_with_size(p);
}
void transcribe_stream_text_init(transcribe_stream_text* p) {
  if (p) zero_with_size(p);
}
void transcribe_segment_init(transcribe_segment* p) {
  if (p) zero_with_size(p);
}
void transcribe_word_init(transcribe_word* p) {
  if (p) zero_with_size(p);
}
void transcribe_token_init(transcribe_token* p) {
  if (p) zero_with_size(p);
}
void transcribe_speaker_segment_init(transcribe_speaker_segment* p) {
  if (p) zero_with_size(p);
}
void transcribe_device_info_init(transcribe_device_info* p) {
  if (p) zero_with_size(p);
}
void transcribe_backend_init_params_init(transcribe_backend_init_params* p) {
  if (!p) return;
  zero_with_size(p);
  // A zeroed mask would have no backend bit set, so the default is written explicitly.
  p->allowed_backends = TRANSCRIBE_BACKEND_BITS_ALL;
}

// An absent record is fine. For a present one the order decides the answer: a size under the
// header's fails first, then a wrong type, then a size under min_size. A 24-byte record of the
// wrong type with min_size 32 is therefore an invalid argument, not a bad struct.
transcribe_status transcribe_ext_check(const void* ext, uint32_t type, size_t min_size) {
  if (ext == nullptr) return TRANSCRIBE_OK;
  transcribe_ext_header header;
  // Only the size is read until it proves that a whole header is there; copying also spares the
  // caller any alignment requirement.
  std::memcpy(&header.struct_size, ext, sizeof header.struct_size);
  if (header.struct_size < transcribe::kExtHeaderBytes) return TRANSCRIBE_ERR_BAD_STRUCT;
  std::memcpy(&header, ext, sizeof header);
  if (header.type != type) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (header.struct_size < min_size) return TRANSCRIBE_ERR_BAD_STRUCT;
  return TRANSCRIBE_OK;
}

int32_t transcribe_model_supports(const transcribe_model* model, int32_t feature) {
  // Negative features turn into large unsigned values, so the check against 63 rejects them too
  // and keeps the shift within 0 to 63.
  auto bit = static_cast<uint32_t>(feature);
  if (model == nullptr || bit > 63) return 0;
  return (model->features >> bit) & 1u ? 1 : 0;
}

}  // extern "C"
