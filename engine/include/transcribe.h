/*
 * The speech engine's flat C interface.
 *
 * Ownership, stated once:
 *  - A model (transcribe_model *) is created by transcribe_model_load_file and destroyed by
 *    transcribe_model_free. It is read-only after loading and may serve several sessions, which
 *    must be freed before it.
 *  - A session (transcribe_session *) is created by transcribe_session_init and destroyed by
 *    transcribe_session_free. One thread at a time may use a session.
 *  - A device (transcribe_device) is borrowed from the tensor library's registry; never free it.
 *  - Strings returned by the engine are owned by the engine: static strings live forever, model
 *    strings until the model is freed, result strings until the next run, stream call or reset on
 *    that session (or until the session is freed), failure reasons as their getters say.
 *
 * Caller-owned records all begin with `struct_size`, set by the record's initialiser. The engine
 * reads an input record as min(struct_size, full size) bytes over its defaults, and writes at
 * most struct_size bytes of an output record, leaving struct_size itself unchanged. A record
 * below the operation's minimum size is refused with TRANSCRIBE_ERR_BAD_STRUCT.
 *
 * No function lets an exception or a crash-worthy internal failure escape: every failure comes
 * back as a transcribe_status (or the function's neutral value).
 */
#ifndef VELTO_ENGINE_TRANSCRIBE_H
#define VELTO_ENGINE_TRANSCRIBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TRANSCRIBE_API __declspec(dllexport)
#else
#define TRANSCRIBE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TRANSCRIBE_VERSION_STRING "0.3.1"

/* ---- Status codes ------------------------------------------------------------------------ */

typedef int32_t transcribe_status;
enum {
  TRANSCRIBE_OK = 0,
  TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
  TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
  TRANSCRIBE_ERR_FILE_NOT_FOUND = 3,
  TRANSCRIBE_ERR_GGUF_LOAD = 4,
  TRANSCRIBE_ERR_UNSUPPORTED_ARCH = 5,
  TRANSCRIBE_ERR_UNSUPPORTED_VARIANT = 6,
  TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
  TRANSCRIBE_ERR_BACKEND = 8,
  TRANSCRIBE_ERR_SAMPLE_RATE = 9,
  TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 10,
  TRANSCRIBE_ERR_UNSUPPORTED_TASK = 11,
  TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS = 12,
  TRANSCRIBE_ERR_ABORTED = 13,
  TRANSCRIBE_ERR_BAD_STRUCT = 14,
  TRANSCRIBE_ERR_PNC_UNSUPPORTED = 15, /* reserved; never returned */
  TRANSCRIBE_ERR_ITN_UNSUPPORTED = 16, /* reserved; never returned */
  TRANSCRIBE_ERR_INPUT_TOO_LONG = 17,
  TRANSCRIBE_ERR_OUTPUT_TRUNCATED = 18,
  TRANSCRIBE_ERR_OUTPUT_REPETITION = 19,
};

/* ---- Enumerations carried in records (all int32) ----------------------------------------- */

enum {
  TRANSCRIBE_TASK_TRANSCRIBE = 0,
  TRANSCRIBE_TASK_TRANSLATE = 1,
  TRANSCRIBE_TASK_INSTRUCT = 2, /* instruction-following run driven by the prompt */
};

enum {
  TRANSCRIBE_TIMESTAMPS_NONE = 0,
  TRANSCRIBE_TIMESTAMPS_AUTO = 1, /* whatever the model gives by default */
  TRANSCRIBE_TIMESTAMPS_SEGMENT = 2,
  TRANSCRIBE_TIMESTAMPS_WORD = 3,
  TRANSCRIBE_TIMESTAMPS_TOKEN = 4,
};

/* Tri-state switch used for pnc, itn and diarize. */
enum {
  TRANSCRIBE_SWITCH_DEFAULT = 0,
  TRANSCRIBE_SWITCH_OFF = 1,
  TRANSCRIBE_SWITCH_ON = 2,
};

typedef int32_t transcribe_backend_request;
enum {
  TRANSCRIBE_BACKEND_AUTO = 0,
  TRANSCRIBE_BACKEND_CPU = 1,
  TRANSCRIBE_BACKEND_METAL = 2,
  TRANSCRIBE_BACKEND_VULKAN = 3,
  TRANSCRIBE_BACKEND_CPU_ACCEL = 4, /* CPU with accelerator back ends */
  TRANSCRIBE_BACKEND_CUDA = 5,
  TRANSCRIBE_BACKEND_ROCM = 6,
};

enum {
  TRANSCRIBE_COMMIT_DEFAULT = 0,
  TRANSCRIBE_COMMIT_ON_FINALIZE = 1,
  TRANSCRIBE_COMMIT_STABLE_PREFIX = 2,
};

enum {
  TRANSCRIBE_DEVICE_TYPE_CPU = 0,
  TRANSCRIBE_DEVICE_TYPE_GPU = 1,
  TRANSCRIBE_DEVICE_TYPE_IGPU = 2,
  TRANSCRIBE_DEVICE_TYPE_ACCEL = 3,
};

/* Bits of the allowed-backend mask. The CPU bit is always added when a mask is applied. */
#define TRANSCRIBE_BACKEND_BIT_CPU 0x1u
#define TRANSCRIBE_BACKEND_BIT_METAL 0x2u
#define TRANSCRIBE_BACKEND_BIT_VULKAN 0x4u
#define TRANSCRIBE_BACKEND_BIT_CUDA 0x8u
#define TRANSCRIBE_BACKEND_BIT_ROCM 0x10u
#define TRANSCRIBE_BACKEND_BIT_OTHER 0x80000000u
#define TRANSCRIBE_BACKEND_BITS_ALL 0xFFFFFFFFu

/* Model feature bits (bit numbers for transcribe_model_supports). */
enum {
  TRANSCRIBE_FEATURE_INITIAL_PROMPT = 0,
  TRANSCRIBE_FEATURE_LANGUAGE_DETECT = 1,
  TRANSCRIBE_FEATURE_TRANSLATE = 2,
  TRANSCRIBE_FEATURE_TIMESTAMPS = 3,
  TRANSCRIBE_FEATURE_PNC = 4,
  TRANSCRIBE_FEATURE_ITN = 5,
  TRANSCRIBE_FEATURE_DIARIZATION = 6,
  TRANSCRIBE_FEATURE_VOCABULARY = 7,
  TRANSCRIBE_FEATURE_CONTEXT_PROMPT = 8,
  TRANSCRIBE_FEATURE_INSTRUCT = 9,
  TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX = 10,
};

/* Log levels passed to the log callback. */
enum {
  TRANSCRIBE_LOG_NONE = 0, /* the tensor library's unlevelled messages */
  TRANSCRIBE_LOG_INFO = 1,
  TRANSCRIBE_LOG_WARN = 2,
  TRANSCRIBE_LOG_ERROR = 3,
  TRANSCRIBE_LOG_DEBUG = 4,
  TRANSCRIBE_LOG_CONT = 5, /* continuation of the previous line */
};

/* ---- Handles ------------------------------------------------------------------------------ */

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;
/* The tensor library's device handle (ggml_backend_dev_t), borrowed from its registry. */
struct ggml_backend_device;
typedef struct ggml_backend_device *transcribe_device;

/* ---- Caller-owned records ----------------------------------------------------------------- */

/* Input. Size 24, minimum 24. */
typedef struct transcribe_model_load_params {
  size_t struct_size;
  transcribe_backend_request backend; /* default TRANSCRIBE_BACKEND_AUTO */
  transcribe_device device;           /* null: choose by request */
} transcribe_model_load_params;

/* Input. Size 24, minimum 16. */
typedef struct transcribe_session_params {
  size_t struct_size;
  int32_t n_threads;     /* >= 0; 0 = the family's default: the cores free when each graph starts */
  int32_t kv_type;       /* 0 default, 1 f32, 2 f16 */
  int32_t context_limit; /* >= 0; read only when struct_size >= 20; 0 = the model's own */
} transcribe_session_params;

/* Input. Size 104, minimum 68 (everything up to and including spec_k_drafts). */
typedef struct transcribe_run_params {
  size_t struct_size;
  int32_t task;       /* TRANSCRIBE_TASK_* */
  int32_t timestamps; /* TRANSCRIBE_TIMESTAMPS_*, default AUTO */
  int32_t pnc;        /* tri-state */
  int32_t itn;        /* tri-state */
  int32_t diarize;    /* tri-state */
  const char *language;        /* null: automatic or model default */
  const char *target_language; /* null: none */
  bool keep_special_tags;
  const void *ext;       /* extension record (transcribe_ext_header first), null = none */
  int32_t spec_k_drafts; /* default -1; handed to speculative decoders */
  const char *const *vocabulary; /* custom terms */
  int32_t n_vocabulary;
  const char *prompt; /* context prompt or instruction */
  const char *prefix; /* transcript prefix */
} transcribe_run_params;

/* Input. Size 24, minimum 16. */
typedef struct transcribe_stream_params {
  size_t struct_size;
  const void *ext;                   /* streaming extension record, null = none */
  int32_t commit_policy;             /* TRANSCRIBE_COMMIT_*; read only when struct_size >= 20 */
  int32_t stable_prefix_agreement_n; /* 0..32, 0 means 3; read only when struct_size >= 24 */
} transcribe_stream_params;

/* Output. Size 56, minimum 31 (everything up to supports_streaming). */
typedef struct transcribe_capabilities {
  size_t struct_size;
  int32_t native_sample_rate; /* Hz */
  int32_t n_languages;
  const char *const *languages; /* the model's language codes, null when none */
  int32_t max_timestamp_kind;
  bool supports_language_detect;
  bool supports_translate;
  bool supports_streaming;
  bool supports_spec_decode;
  int64_t max_audio_ms; /* longest input accepted; 0 = no stated limit */
  int32_t n_translate_target_languages;
  const char *const *translate_target_languages;
} transcribe_capabilities;

/* Output. Size 24, minimum 24. Milliseconds. */
typedef struct transcribe_timings {
  size_t struct_size;
  float load_ms;
  float mel_ms;
  float encode_ms;
  float decode_ms;
} transcribe_timings;

/* Output. Size 48, minimum 40. */
typedef struct transcribe_stream_update {
  size_t struct_size;
  bool result_changed;
  bool is_final;
  int32_t revision;
  int64_t input_received_ms;
  int64_t audio_committed_ms;
  int64_t buffered_ms;
  bool committed_changed; /* written only when struct_size >= 41 */
  bool tentative_changed; /* written only when struct_size >= 42 */
} transcribe_stream_update;

/* Output. Size 64, minimum 64. */
typedef struct transcribe_stream_text {
  size_t struct_size;
  const char *text; /* the whole current hypothesis */
  size_t text_len;
  const char *committed;
  size_t committed_len;
  const char *tentative;
  size_t tentative_len;
  size_t committed_bytes_in_text; /* leading committed bytes of text, <= text_len */
} transcribe_stream_text;

/* Output. Size 56, minimum 48 (all but speaker_id). */
typedef struct transcribe_segment {
  size_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t first_word;
  int32_t n_words;
  int32_t first_token;
  int32_t n_tokens;
  const char *text;
  int32_t speaker_id;
} transcribe_segment;

/* Output. Size 48, minimum 48. */
typedef struct transcribe_word {
  size_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t seg_index;
  int32_t first_token;
  int32_t n_tokens;
  int32_t reserved; /* always 0 */
  const char *text;
} transcribe_word;

/* Output. Size 48, minimum 48. */
typedef struct transcribe_token {
  size_t struct_size;
  int32_t id;
  float p; /* probability */
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t seg_index;
  int32_t word_index;
  const char *text;
} transcribe_token;

/* Output. Size 32, minimum 32. */
typedef struct transcribe_speaker_segment {
  size_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms; /* exclusive */
  int32_t speaker_id;
  float p; /* NaN when the family gives none */
} transcribe_speaker_segment;

/* Output. Size 64, minimum 32. */
typedef struct transcribe_device_info {
  size_t struct_size;
  const char *name;
  const char *description;
  const char *kind;      /* "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu" */
  const char *device_id; /* may be null */
  size_t memory_total;   /* bytes */
  size_t memory_free;    /* bytes */
  int32_t device_type;   /* TRANSCRIBE_DEVICE_TYPE_* */
} transcribe_device_info;

/* Input. Size 24, minimum 20. */
typedef struct transcribe_backend_init_params {
  size_t struct_size;
  const char *module_dir;    /* directory of loadable back-end modules, null = none */
  uint32_t allowed_backends; /* TRANSCRIBE_BACKEND_BIT_*; default all bits */
} transcribe_backend_init_params;

/* Every extension record starts with this header (at least 16 bytes). */
typedef struct transcribe_ext_header {
  size_t struct_size;
  uint32_t type; /* FourCC, first character at the lowest address */
  uint32_t reserved;
} transcribe_ext_header;

#define TRANSCRIBE_FOURCC(a, b, c, d)                                                     \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
   ((uint32_t)(uint8_t)(d) << 24))

/* Called from any engine or tensor-library thread, possibly concurrently: must be thread-safe. */
typedef void (*transcribe_log_callback)(int32_t level, const char *text, void *user_data);

/* ---- Conventions, records, logging ----------------------------------------------------------- */

/* Never null; "unknown status" for a code outside 0..19. */
TRANSCRIBE_API const char *transcribe_status_string(int32_t status);
TRANSCRIBE_API const char *transcribe_version(void);
/* Process-wide. Before the first call engine messages go to stderr; a null callback silences
 * the engine (and the tensor library). */
TRANSCRIBE_API void transcribe_log_set(transcribe_log_callback callback, void *user_data);

/* Initialisers: zero the record, set struct_size to the full size and the non-zero defaults.
 * A null pointer is ignored. */
TRANSCRIBE_API void transcribe_model_load_params_init(transcribe_model_load_params *p);
TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params *p);
TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params *p);
TRANSCRIBE_API void transcribe_stream_params_init(transcribe_stream_params *p);
TRANSCRIBE_API void transcribe_capabilities_init(transcribe_capabilities *p);
TRANSCRIBE_API void transcribe_timings_init(transcribe_timings *p);
TRANSCRIBE_API void transcribe_stream_update_init(transcribe_stream_update *p);
TRANSCRIBE_API void transcribe_stream_text_init(transcribe_stream_text *p);
TRANSCRIBE_API void transcribe_segment_init(transcribe_segment *p);
TRANSCRIBE_API void transcribe_word_init(transcribe_word *p);
TRANSCRIBE_API void transcribe_token_init(transcribe_token *p);
TRANSCRIBE_API void transcribe_speaker_segment_init(transcribe_speaker_segment *p);
TRANSCRIBE_API void transcribe_device_info_init(transcribe_device_info *p);
TRANSCRIBE_API void transcribe_backend_init_params_init(transcribe_backend_init_params *p);

/* For families validating an extension record: 0 for a null record; 14 when its struct_size is
 * below 16; 1 when the type differs (wins over a short size); 14 below min_size; else 0. */
TRANSCRIBE_API transcribe_status transcribe_ext_check(const void *ext, uint32_t type,
                                                      size_t min_size);
/* 1 when bit `feature` of the model's feature mask is set; 0 for null or feature outside 0..63. */
TRANSCRIBE_API int32_t transcribe_model_supports(const transcribe_model *model, int32_t feature);

/* ---- Failure reasons ------------------------------------------------------------------------ */

/* A status names the kind of failure; the engine's reason (the error lines it logged during the
 * failed call, joined by "; ", e.g. `parakeet: missing tensor "enc.blocks.1.attn.linear_v.weight"`)
 * can be read back. Both getters answer "" after a success and after a failure the engine logged
 * no reason for; never null. */

/* The reason the calling thread's most recent load, session init, run, stream begin, feed or
 * finalize, or back-end initialisation failed. Owned by the engine, one per thread; valid until
 * the thread's next such call. */
TRANSCRIBE_API const char *transcribe_last_error(void);
/* The reason the session's most recent run or stream begin, feed or finalize failed; "" for a
 * null session. Owned by the session; valid until the next call on the session or its free. */
TRANSCRIBE_API const char *transcribe_session_last_error(const transcribe_session *session);

/* ---- Loading ------------------------------------------------------------------------------ */

/* params may be null (defaults). On return *out is the new model (status 0) or null. */
TRANSCRIBE_API transcribe_status transcribe_model_load_file(
    const char *path, const transcribe_model_load_params *params, transcribe_model **out);

/* ---- Models, sessions, runs, results -------------------------------------------------------- */

TRANSCRIBE_API void transcribe_model_free(transcribe_model *model);
/* 1 for a null model or record; 14 when struct_size < 31. The language arrays stay owned by
 * the model. */
TRANSCRIBE_API transcribe_status transcribe_model_get_capabilities(const transcribe_model *model,
                                                                   transcribe_capabilities *out);
/* "" for a null model. */
TRANSCRIBE_API const char *transcribe_model_arch_string(const transcribe_model *model);
TRANSCRIBE_API const char *transcribe_model_variant_string(const transcribe_model *model);
TRANSCRIBE_API const char *transcribe_model_backend(const transcribe_model *model);

/* params may be null (defaults). On return *out is the new session (status 0) or null. */
TRANSCRIBE_API transcribe_status transcribe_session_init(const transcribe_model *model,
                                                         const transcribe_session_params *params,
                                                         transcribe_session **out);
TRANSCRIBE_API void transcribe_session_free(transcribe_session *session);

/* Mono float32 samples at the model's native_sample_rate; params may be null (defaults). The
 * result replaces the session's previous one; after 13, 18 and 19 a partial result is readable. */
TRANSCRIBE_API transcribe_status transcribe_run(transcribe_session *session, const float *samples,
                                                int32_t n_samples,
                                                const transcribe_run_params *params);

/* "" for a null session or when there is no result. */
TRANSCRIBE_API const char *transcribe_full_text(const transcribe_session *session);
TRANSCRIBE_API const char *transcribe_raw_text(const transcribe_session *session);
TRANSCRIBE_API const char *transcribe_detected_language(const transcribe_session *session);
TRANSCRIBE_API int32_t transcribe_returned_timestamp_kind(const transcribe_session *session);
TRANSCRIBE_API int32_t transcribe_n_segments(const transcribe_session *session);
TRANSCRIBE_API int32_t transcribe_n_words(const transcribe_session *session);
TRANSCRIBE_API int32_t transcribe_n_tokens(const transcribe_session *session);
TRANSCRIBE_API int32_t transcribe_n_speaker_segments(const transcribe_session *session);
/* 1 for a null record; 14 below the record's minimum; otherwise the record is cleared and, for
 * a valid index into a present result, filled: status 0 (also for an out-of-range index). */
TRANSCRIBE_API transcribe_status transcribe_get_segment(const transcribe_session *session,
                                                        int32_t index, transcribe_segment *out);
TRANSCRIBE_API transcribe_status transcribe_get_word(const transcribe_session *session,
                                                     int32_t index, transcribe_word *out);
TRANSCRIBE_API transcribe_status transcribe_get_token(const transcribe_session *session,
                                                      int32_t index, transcribe_token *out);
TRANSCRIBE_API transcribe_status transcribe_get_speaker_segment(
    const transcribe_session *session, int32_t index, transcribe_speaker_segment *out);
/* 1 for a null session or record; 14 when struct_size < 24. */
TRANSCRIBE_API transcribe_status transcribe_get_timings(const transcribe_session *session,
                                                        transcribe_timings *out);

/* ---- Streaming ------------------------------------------------------------------------------ */

TRANSCRIBE_API transcribe_status transcribe_stream_begin(transcribe_session *session,
                                                         const transcribe_run_params *run_params,
                                                         const transcribe_stream_params *params);
/* update may be null. */
TRANSCRIBE_API transcribe_status transcribe_stream_feed(transcribe_session *session,
                                                        const float *samples, int32_t n_samples,
                                                        transcribe_stream_update *update);
TRANSCRIBE_API transcribe_status transcribe_stream_finalize(transcribe_session *session,
                                                            transcribe_stream_update *update);
TRANSCRIBE_API void transcribe_stream_reset(transcribe_session *session);
TRANSCRIBE_API transcribe_status transcribe_stream_get_text(const transcribe_session *session,
                                                            transcribe_stream_text *out);

/* ---- Back ends and devices ------------------------------------------------------------------ */

TRANSCRIBE_API transcribe_status transcribe_init_backends_default(void);
/* params may be null (defaults). Fixes the allowed-backend mask for the process. */
TRANSCRIBE_API transcribe_status transcribe_init_backends_ex(
    const transcribe_backend_init_params *params);
/* (caller mask AND TRANSCRIBE_BACKENDS mask) OR cpu. */
TRANSCRIBE_API uint32_t transcribe_allowed_backends(void);
TRANSCRIBE_API size_t transcribe_device_count(void);
/* null for a negative or out-of-range index. */
TRANSCRIBE_API transcribe_device transcribe_device_get(int32_t index);
TRANSCRIBE_API transcribe_status transcribe_device_get_info(transcribe_device device,
                                                            transcribe_device_info *out);
/* The registered device of the model's primary back end, or null. */
TRANSCRIBE_API transcribe_device transcribe_model_device(const transcribe_model *model);

#ifdef __cplusplus
}
#endif

#endif /* VELTO_ENGINE_TRANSCRIBE_H */
