#pragma once
/* Streaming extension record of the moonshine_streaming family (caller-owned, handed through
 * transcribe_stream_params.ext). */

#include <stddef.h>
#include <stdint.h>

#include "engine/include/transcribe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "MSST": how often a live stream re-decodes. Size 24. */
typedef struct transcribe_moonshine_streaming_stream_ext {
  size_t struct_size;
  uint32_t type;
  uint32_t reserved;
  int32_t min_decode_interval_ms; /* -1 the default (240 ms of new audio); >= 0 used as is */
  int32_t reserved2;
} transcribe_moonshine_streaming_stream_ext;

#define TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_TYPE 0x5453534Du /* "MSST" */

/* Write the header and defaults; return the pointer (null stays null). */
TRANSCRIBE_API transcribe_moonshine_streaming_stream_ext* transcribe_moonshine_streaming_stream_ext_init(
    transcribe_moonshine_streaming_stream_ext* ext);

#ifdef __cplusplus
}
#endif
