#pragma once
/* The sortformer family's run extension record (caller-owned, handed through
 * transcribe_run_params.ext): the streaming settings of a diarisation run. A run extension
 * despite its name. */

#include <stddef.h>
#include <stdint.h>

#include "engine/include/transcribe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "SFST". Size 24. */
typedef struct transcribe_sortformer_stream_ext {
  size_t struct_size;
  uint32_t type;
  uint32_t reserved;
  uint32_t preset; /* 0 the model's own settings, 1 very high, 2 high, 3 low latency */
  uint32_t reserved2;
} transcribe_sortformer_stream_ext;

#define TRANSCRIBE_SORTFORMER_STREAM_EXT_TYPE 0x54534653u /* "SFST" */

/* Zeroes bytes 8..23 and sets size 24 and type "SFST" (preset 0). A null pointer is ignored. */
TRANSCRIBE_API void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext *ext);

#ifdef __cplusplus
}
#endif
