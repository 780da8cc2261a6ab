#pragma once
// Typed readers of GGUF metadata keys with one convention for absent and mistyped keys.
//  - probing readers: 0 absent, 1 read, 2 wrong type; the destination changes only on 1;
//  - required readers: 0 read; otherwise one error line and TRANSCRIBE_ERR_GGUF_LOAD;
//  - optional readers: 0 with the value or the default; a wrong type logs and gives 4.
// The error lines name the key and what the file holds instead: `<label>: required KV "<key>"
// missing or wrong type (absent)`, `... (is i32, expected u32)`.
// Types are compared exactly (an INT32 is not a UINT32) except where a reader says otherwise.

#include <cstdint>
#include <string>
#include <vector>

#include <gguf.h>

#include "engine/include/transcribe.h"

struct transcribe_model;

namespace transcribe {

int read_kv_str(const gguf_context* ctx, const char* key, std::string* out);
int read_kv_u32(const gguf_context* ctx, const char* key, int32_t* out);
int read_kv_f32(const gguf_context* ctx, const char* key, float* out);
int read_kv_int(const gguf_context* ctx, const char* key, int32_t* out);  // INT32 or UINT32
int read_kv_str_array(const gguf_context* ctx, const char* key, std::vector<std::string>* out);
int read_kv_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>* out);

transcribe_status require_kv_u32(const gguf_context* ctx, const char* key, const char* label,
                                 int32_t* out);
transcribe_status require_kv_f32(const gguf_context* ctx, const char* key, const char* label,
                                 float* out);
transcribe_status require_kv_str(const gguf_context* ctx, const char* key, const char* label,
                                 std::string* out);

transcribe_status optional_kv_bool(const gguf_context* ctx, const char* key, const char* label,
                                   bool def, bool* out);
transcribe_status optional_kv_str(const gguf_context* ctx, const char* key, const char* label,
                                  const char* def, std::string* out);
transcribe_status optional_kv_i32(const gguf_context* ctx, const char* key, const char* label,
                                  int32_t def, int32_t* out);
transcribe_status optional_kv_u32(const gguf_context* ctx, const char* key, const char* label,
                                  int32_t def, int32_t* out);

// stt.capability.{translate,lang_detect,streaming} into the capabilities; absent keys leave the
// family's flags. Another type gives 4 after a line naming the key; a null context gives 1.
transcribe_status read_capability_flags(const gguf_context* ctx, transcribe_capabilities* caps);

// general.languages, stt.translation.target_languages and stt.translation.pairs into the model
// (present lists replace, absent ones stay). A wrong type or null element gives 4 (a wrong type
// after a line naming the key) and leaves every list as it was.
transcribe_status read_language_lists(const gguf_context* ctx, transcribe_model* model);

}  // namespace transcribe
