#pragma once
/* Streaming extension records of the parakeet family (caller-owned, handed through
 * transcribe_stream_params.ext). */

#include <stddef.h>
#include <stdint.h>

#include "engine/include/transcribe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "PKST": cache-aware streaming (chunked_limited models). Size 24. */
typedef struct transcribe_parakeet_stream_ext {
  size_t struct_size;
  uint32_t type;
  uint32_t reserved;
  int32_t att_context_right; /* -1 model default; >= 0 an entry of the model's training menu */
  int32_t padding;
} transcribe_parakeet_stream_ext;

/* "PKBS": buffered streaming (chunked_limited_with_rc models). Size 32. */
typedef struct transcribe_parakeet_buffered_stream_ext {
  size_t struct_size;
  uint32_t type;
  uint32_t reserved;
  int32_t left_ms; /* -1 model default; else a multiple of the encoder frame */
  int32_t chunk_ms;
  int32_t right_ms;
  int32_t padding;
} transcribe_parakeet_buffered_stream_ext;

#define TRANSCRIBE_PARAKEET_STREAM_EXT_TYPE 0x54534B50u          /* "PKST" */
#define TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_TYPE 0x53424B50u /* "PKBS" */

/* Write the header and defaults; return the pointer (null stays null). */
TRANSCRIBE_API transcribe_parakeet_stream_ext *transcribe_parakeet_stream_ext_init(transcribe_parakeet_stream_ext *ext);
TRANSCRIBE_API transcribe_parakeet_buffered_stream_ext *transcribe_parakeet_buffered_stream_ext_init(
    transcribe_parakeet_buffered_stream_ext *ext);

#ifdef __cplusplus
}
#endif
