#pragma once
/* Streaming extension record of the voxtral_realtime family (caller-owned, handed through
 * transcribe_stream_params.ext). */

#include <stddef.h>
#include <stdint.h>

#include "engine/include/transcribe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "VRST": how far the text trails the audio and how often a live stream decodes. Size 24. */
typedef struct transcribe_voxtral_realtime_stream_ext {
  size_t struct_size;
  uint32_t type;
  uint32_t reserved;
  int32_t num_delay_tokens;       /* -1 the model's time.default_num_delay_tokens; else 1..15 or 30 */
  int32_t min_decode_interval_ms; /* -1 the default (1000 ms of new audio); >= 0 used as is */
} transcribe_voxtral_realtime_stream_ext;

#define TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_TYPE 0x54535256u /* "VRST" */

/* Write the header and defaults; return the pointer (null stays null). */
TRANSCRIBE_API transcribe_voxtral_realtime_stream_ext* transcribe_voxtral_realtime_stream_ext_init(
    transcribe_voxtral_realtime_stream_ext* ext);

#ifdef __cplusplus
}
#endif
