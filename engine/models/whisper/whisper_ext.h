#pragma once
/* Caller-owned records of the whisper family: the run extension (handed through
 * transcribe_run_params.ext) and the per-window decoding trace. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "engine/include/transcribe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "WHRN": decoder controls of a whisper run. Size 80, little-endian, fields at fixed offsets. */
typedef struct transcribe_whisper_run_ext {
  size_t struct_size; /* 0: 80 */
  uint32_t type;      /* 8: "WHRN" */
  uint32_t reserved;  /* 12 */
  /* 16: text before the first window's prompt, after <|startofprev|>; null for none */
  const char *initial_prompt;
  /* 24, 32: token ids used instead of initial_prompt (without <|startofprev|>) */
  const int32_t *prompt_tokens;
  size_t n_prompt_tokens;
  /* 40: 0 the initial prompt conditions the first window only; 1 every window */
  int32_t prompt_condition;
  bool condition_on_prev_tokens;   /* 44: condition each window on the text of earlier ones */
  uint8_t reserved2[3];            /* 45 */
  int32_t max_prev_context_tokens; /* 48: context budget; below 1 half the decoder context less 1 */
  float temperature;               /* 52: first temperature */
  float temperature_inc;           /* 56: fallback step; <= 0 disables fallback */
  float compression_ratio_thold;   /* 60 */
  float logprob_thold;             /* 64 */
  float no_speech_thold;           /* 68 */
  uint32_t seed;                   /* 72: 0 draws one from the system */
  float max_initial_timestamp;     /* 76: seconds; negative or not finite: no limit */
} transcribe_whisper_run_ext;

/* One decoded window of a run. Size 48. */
typedef struct transcribe_whisper_chunk_trace {
  size_t struct_size; /* 48 */
  int64_t t0_ms;      /* window start */
  int64_t t1_ms;      /* window end */
  float temperature;  /* of the accepted attempt, as the next three */
  float compression_ratio;
  float avg_logprob;
  float no_speech_prob; /* of the window's first attempt */
  bool no_speech;       /* judged silent */
  uint8_t reserved[3];
  int32_t fallback_index; /* the accepted temperature's place in the list */
} transcribe_whisper_chunk_trace;

#define TRANSCRIBE_WHISPER_RUN_EXT_TYPE 0x4E524857u /* "WHRN" */
#define TRANSCRIBE_WHISPER_PROMPT_FIRST_WINDOW 0
#define TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS 1

/* Write the size, the type and the defaults over zeroed fields; return the pointer (null stays
 * null). */
TRANSCRIBE_API transcribe_whisper_run_ext *transcribe_whisper_run_ext_init(transcribe_whisper_run_ext *ext);
TRANSCRIBE_API transcribe_whisper_chunk_trace *transcribe_whisper_chunk_trace_init(
    transcribe_whisper_chunk_trace *trace);

#ifdef __cplusplus
}

static_assert(sizeof(transcribe_whisper_run_ext) == 80);
static_assert(offsetof(transcribe_whisper_run_ext, prompt_tokens) == 24);
static_assert(offsetof(transcribe_whisper_run_ext, condition_on_prev_tokens) == 44);
static_assert(offsetof(transcribe_whisper_run_ext, max_initial_timestamp) == 76);
static_assert(sizeof(transcribe_whisper_chunk_trace) == 48);
static_assert(offsetof(transcribe_whisper_chunk_trace, fallback_index) == 44);
#endif
