/* Table-driven checks of the flat interface, written in C against the public header only. */

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "engine/include/transcribe.h"

/* Shared by the checks through fail(); velto_c_interface_checks sets all three before the first
   check, so two runs must not overlap. */
static char *g_report;
static size_t g_cap;
static int g_failures;

/* Appends one line to the report and counts the failure. The end is found with strlen, so the
   report must already be a terminated string. */
static void fail(const char *fmt, ...) {
  size_t used = strlen(g_report);
  va_list args;
  va_start(args, fmt);
  /* Writes into what room is left; a message that does not fit is cut and still terminated. */
  if (used < g_cap) vsnprintf(g_report + used, g_cap - used, fmt, args);
  va_end(args);
  used = strlen(g_report);
  /* The newline needs a byte beside the terminator, hence used + 1. */
  if (used + 1 < g_cap) strcat(g_report, "\n");
  /* Counted even when the report is full, so the result stays right when the text is cut. */
  ++g_failures;
}

/* Evaluates each argument once and widens both to long long, so sizes, offsets, statuses and
   booleans share one format. A mismatch is recorded and the check goes on. */
#define CHECK_EQ(actual, expected, what)                                                     \
  do {                                                                                       \
    long long a_ = (long long)(actual), e_ = (long long)(expected);                          \
    if (a_ != e_) fail("%s: got %lld, expected %lld", what, a_, e_);                         \
  } while (0)

/* ---- records and their initialisers ---- */

#define INIT_WRAPPER(T) \
  static void init_##T(void *p) { T##_init((T *)p); }
/* The wrappers give every initialiser the same void * signature. Calling the typed functions
   through a mismatched function pointer would be undefined in C. */
INIT_WRAPPER(transcribe_model_load_params)
INIT_WRAPPER(transcribe_session_params)
INIT_WRAPPER(transcribe_run_params)
INIT_WRAPPER(transcribe_stream_params)
INIT_WRAPPER(transcribe_capabilities)
INIT_WRAPPER(transcribe_timings)
INIT_WRAPPER(transcribe_stream_update)
INIT_WRAPPER(transcribe_stream_text)
INIT_WRAPPER(transcribe_segment)
INIT_WRAPPER(transcribe_word)
INIT_WRAPPER(transcribe_token)
INIT_WRAPPER(transcribe_speaker_segment)
INIT_WRAPPER(transcribe_device_info)
INIT_WRAPPER(transcribe_backend_init_params)

static void defaults_none(unsigned char *image) { (void)image; }
/* Writes the expected non-zero defaults as plain numbers, so a changed value behind a header
   constant shows up as a mismatch. */
static void defaults_run(unsigned char *image) {
  transcribe_run_params *p = (transcribe_run_params *)image;
  p->timestamps = 1;
  p->spec_k_drafts = -1;
}
static void defaults_backend_init(unsigned char *image) {
  ((transcribe_backend_init_params *)image)->allowed_backends = 0xFFFFFFFFu;
}

/* One record type under test: its initialiser, its size and the non-zero defaults expected after
   it. */
struct record_case {
  const char *name;
  void (*init)(void *);
  /* What the compiler makes of the header, held against expected_size, the literal the interface
     promises. */
  size_t declared_size;
  size_t expected_size;
  void (*defaults)(unsigned char *image);
};

/* Builds the name, the wrapper and the sizeof from one type name, so a row cannot mix two records. */
#define ROW(T, size, defaults) {#T, init_##T, sizeof(T), size, defaults}
static const struct record_case kRecords[] = {
    ROW(transcribe_model_load_params, 24, defaults_none),
    ROW(transcribe_session_params, 24, defaults_none),
    ROW(transcribe_run_params, 104, defaults_run),
    ROW(transcribe_stream_params, 24, defaults_none),
    ROW(transcribe_capabilities, 56, defaults_none),
    ROW(transcribe_timings, 24, defaults_none),
    ROW(transcribe_stream_update, 48, defaults_none),
    ROW(transcribe_stream_text, 64, defaults_none),
    ROW(transcribe_segment, 56, defaults_none),
    ROW(transcribe_word, 48, defaults_none),
    ROW(transcribe_token, 48, defaults_none),
    ROW(transcribe_speaker_segment, 32, defaults_none),
    ROW(transcribe_device_info, 64, defaults_none),
    ROW(transcribe_backend_init_params, 24, defaults_backend_init),
};

/* Runs each initialiser on a dirty buffer and compares the result byte by byte with an image built
   independently, then looks for writes past the record. */
static void check_records(void) {
  size_t i;
  for (i = 0; i < sizeof kRecords / sizeof kRecords[0]; ++i) {
    const struct record_case *c = &kRecords[i];
    /* Must stay larger than the largest record: with 104 bytes for transcribe_run_params, 56 are
       left over to reveal an overrun. */
    unsigned char buffer[160];
    unsigned char image[160];
    size_t b;
    if (c->declared_size != c->expected_size) {
      fail("%s: sizeof is %zu, expected %zu", c->name, c->declared_size, c->expected_size);
      /* With the size off, the byte comparison would only add misleading failures, so the row ends
         here. */
      continue;
    }
    /* A non-zero fill exposes any byte the initialiser skips, padding included; a zeroed buffer
       would hide it. */
    memset(buffer, 0xAB, sizeof buffer);
    c->init(buffer);
    memset(image, 0, sizeof image);
    /* Relies on struct_size being the first field of each record. The remaining bytes stay zero
       unless the row's defaults set them. */
    memcpy(image, &c->expected_size, sizeof(size_t));
    c->defaults(image);
    for (b = 0; b < c->expected_size; ++b) {
      if (buffer[b] != image[b]) {
        fail("%s: byte %zu after init is 0x%02x, expected 0x%02x", c->name, b, buffer[b], image[b]);
        break;
      }
    }
    /* Bytes after the record must still carry the fill. */
    for (b = c->expected_size; b < sizeof buffer; ++b) {
      if (buffer[b] != 0xAB) {
        fail("%s: init wrote beyond the record at byte %zu", c->name, b);
        break;
      }
    }
    c->init(NULL); /* ignored */
  }
  /* Offsets are checked as well as sizes, because two fields of equal width could trade places
     without changing sizeof. */
  CHECK_EQ(offsetof(transcribe_run_params, spec_k_drafts) + 4, 68, "run params minimum covers spec_k_drafts");
  CHECK_EQ(offsetof(transcribe_capabilities, supports_streaming) + 1, 31, "capabilities minimum");
  CHECK_EQ(offsetof(transcribe_segment, speaker_id), 48, "segment speaker_id beyond minimum");
  CHECK_EQ(offsetof(transcribe_stream_update, committed_changed), 40, "stream update committed_changed");
  CHECK_EQ(offsetof(transcribe_stream_update, tentative_changed), 41, "stream update tentative_changed");
  CHECK_EQ(offsetof(transcribe_backend_init_params, allowed_backends), 16, "allowed_backends offset");
  CHECK_EQ(offsetof(transcribe_session_params, context_limit), 16, "context_limit offset");
  CHECK_EQ(offsetof(transcribe_stream_params, commit_policy), 16, "commit_policy offset");
  CHECK_EQ(offsetof(transcribe_stream_params, stable_prefix_agreement_n), 20, "agreement offset");
  CHECK_EQ(sizeof(transcribe_ext_header), 16, "extension header size");
}

/* ---- status texts and version ---- */

struct status_case {
  int32_t code;
  const char *text;
};
/* Covers each code that has a text, then the first one past the table (20), -1 and both int32_t
   extremes, which have to reach the unknown text without indexing the table. */
static const struct status_case kStatuses[] = {
    {0, "ok"},
    {1, "invalid argument"},
    {2, "not implemented"},
    {3, "file not found"},
    {4, "gguf load error"},
    {5, "unsupported architecture"},
    {6, "unsupported variant"},
    {7, "out of memory"},
    {8, "backend error"},
    {9, "sample rate mismatch"},
    {10, "unsupported language"},
    {11, "unsupported task"},
    {12, "unsupported timestamp granularity"},
    {13, "aborted by callback"},
    {14, "caller-owned struct missing or has bad struct_size"},
    {15, "model does not support runtime PNC control (reserved; not currently returned)"},
    {16, "model does not support runtime ITN control (reserved; not currently returned)"},
    {17, "input audio too long for model context"},
    {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
    {19, "output repetition: decode stopped when the output began repeating itself"},
    {20, "unknown status"},
    {-1, "unknown status"},
    {INT32_MIN, "unknown status"},
    {INT32_MAX, "unknown status"},
};

static void check_statuses(void) {
  size_t i;
  for (i = 0; i < sizeof kStatuses / sizeof kStatuses[0]; ++i) {
    const char *got = transcribe_status_string(kStatuses[i].code);
    if (got == NULL || strcmp(got, kStatuses[i].text) != 0) {
      fail("status %d: got \"%s\", expected \"%s\"", (int)kStatuses[i].code, got ? got : "(null)",
           kStatuses[i].text);
    }
  }
  /* A literal on purpose of comparison: raising the library's version means changing this string
     too. */
  if (strcmp(transcribe_version(), "0.3.1") != 0) fail("version: got \"%s\"", transcribe_version());
}

/* ---- extension-record check ---- */

struct ext_case {
  /* One call of transcribe_ext_check: the header to present, what the caller asks for and the
     status expected back. */
  const char *what;
  int present;
  /* The size the header claims; the memory behind it is always the 64-byte record in check_ext. */
  uint64_t struct_size;
  uint32_t type;
  uint32_t expected_type;
  size_t min_size;
  int32_t status;
};
/* Rows with two faults at once pin the order of the checks: size 15 with a wrong type gives 14,
   while size 24 with a wrong type and a minimum of 32 gives 1. */
static const struct ext_case kExt[] = {
    {"absent record", 0, 0, 0, 0x54534554u, 32, 0},
    {"size 8", 1, 8, 0x54534554u, 0x54534554u, 8, 14},
    {"size 15 of the wrong type", 1, 15, 1, 0x54534554u, 8, 14},
    {"wrong type wins over short size", 1, 24, 0x41414141u, 0x54534554u, 32, 1},
    {"right type, below minimum", 1, 24, 0x54534554u, 0x54534554u, 32, 14},
    {"right type, at minimum", 1, 24, 0x54534554u, 0x54534554u, 24, 0},
};

static void check_ext(void) {
  size_t i;
  /* The two middle letters reveal the byte order: E (0x45) belongs in the second lowest byte and S
     (0x53) in the third. Packed the other way round the value would be 0x54455354. */
  if (TRANSCRIBE_FOURCC('T', 'E', 'S', 'T') != 0x54534554u) fail("FOURCC puts the first character lowest");
  for (i = 0; i < sizeof kExt / sizeof kExt[0]; ++i) {
    const struct ext_case *c = &kExt[i];
    unsigned char record[64];
    transcribe_ext_header h;
    memset(record, 0, sizeof record);
    h.struct_size = (size_t)c->struct_size;
    h.type = c->type;
    h.reserved = 0;
    /* Copying the header in avoids treating the byte array as a header, which could be misaligned. */
    memcpy(record, &h, sizeof h);
    CHECK_EQ(transcribe_ext_check(c->present ? record : NULL, c->expected_type, c->min_size), c->status, c->what);
  }
}

/* ---- size checks of the operations (no model needed) ---- */

static void check_operation_sizes(void) {
  transcribe_segment seg;
  transcribe_speaker_segment spk;
  transcribe_timings tim;
  transcribe_capabilities caps;
  transcribe_stream_text st;
  transcribe_device_info info;
  transcribe_backend_init_params bip;
  transcribe_model_load_params lp;
  transcribe_model *model = (transcribe_model *)&seg; /* junk, must be reset to null */
  transcribe_session *session = (transcribe_session *)&seg;
  transcribe_session_params sp;

  /* A missing record is an invalid argument (1), kept apart from a record of bad size (14). */
  CHECK_EQ(transcribe_get_segment(NULL, 0, NULL), 1, "get_segment null record");
  /* The pattern lets the checks below tell fields that were cleared from fields that were left
     alone. */
  memset(&seg, 0x5A, sizeof seg);
  /* One byte under the minimum; 48 just reaches it. */
  seg.struct_size = 47;
  CHECK_EQ(transcribe_get_segment(NULL, 0, &seg), 14, "get_segment size 47");
  seg.struct_size = 48;
  /* Without a session the call still succeeds and clears the fields the declared size covers. */
  CHECK_EQ(transcribe_get_segment(NULL, 0, &seg), 0, "get_segment size 48 without session");
  CHECK_EQ(seg.struct_size, 48, "get_segment keeps struct_size");
  CHECK_EQ(seg.t0_ms, 0, "get_segment clears t0_ms");
  CHECK_EQ(seg.text == NULL, 1, "get_segment clears text");
  /* speaker_id starts at byte 48, just past the declared size, so writing it would overrun the
     record of a caller built with the shorter layout. */
  CHECK_EQ(seg.speaker_id, 0x5A5A5A5A, "get_segment leaves speaker_id beyond struct_size alone");

  memset(&spk, 0, sizeof spk);
  spk.struct_size = 31;
  CHECK_EQ(transcribe_get_speaker_segment(NULL, 0, &spk), 14, "speaker segment size 31");
  spk.struct_size = 32;
  CHECK_EQ(transcribe_get_speaker_segment(NULL, 0, &spk), 0, "speaker segment size 32");

  transcribe_timings_init(&tim);
  CHECK_EQ(transcribe_get_timings(NULL, &tim), 1, "timings without session");
  transcribe_capabilities_init(&caps);
  CHECK_EQ(transcribe_model_get_capabilities(NULL, &caps), 1, "capabilities without model");

  transcribe_stream_text_init(&st);
  st.struct_size = 63;
  CHECK_EQ(transcribe_stream_get_text(NULL, &st), 14, "stream text size 63");
  st.struct_size = 64;
  CHECK_EQ(transcribe_stream_get_text(NULL, &st), 0, "stream text size 64");
  /* With no result the text must be an empty string rather than null, so callers can print it
     unchecked. */
  CHECK_EQ(st.text != NULL && st.text[0] == '\0' && st.text_len == 0, 1, "stream text empty without result");

  transcribe_device_info_init(&info);
  info.struct_size = 31;
  CHECK_EQ(transcribe_device_get_info(transcribe_device_get(0), &info), 14, "device info size 31");
  info.struct_size = 64;
  CHECK_EQ(transcribe_device_get_info(NULL, &info), 1, "device info null device");
  CHECK_EQ(transcribe_device_get_info(transcribe_device_get(0), NULL), 1, "device info null record");

  transcribe_backend_init_params_init(&bip);
  /* allowed_backends occupies bytes 16 to 19, so a size of 19 cuts off its last byte. */
  bip.struct_size = 19;
  CHECK_EQ(transcribe_init_backends_ex(&bip), 14, "backend init size 19");

  /* The file does not exist either, so getting 1 rather than 3 shows that the missing out pointer
     is refused before the path is looked up. */
  CHECK_EQ(transcribe_model_load_file("/nonexistent/model.gguf", NULL, NULL), 1, "load without out");
  CHECK_EQ(transcribe_model_load_file(NULL, NULL, &model), 1, "load without path");
  /* Meaningful only because model started out as a junk pointer. */
  CHECK_EQ(model == NULL, 1, "load clears out on failure");
  transcribe_model_load_params_init(&lp);
  /* The bad size also has to win over the missing file, which would give 3. */
  lp.struct_size = 23;
  CHECK_EQ(transcribe_model_load_file("/nonexistent/model.gguf", &lp, &model), 14, "load params size 23");
  lp.struct_size = 24;
  /* Values on both sides of the accepted range are refused before the file is looked up. */
  lp.backend = 7;
  CHECK_EQ(transcribe_model_load_file("/nonexistent/model.gguf", &lp, &model), 1, "backend request 7");
  lp.backend = -1;
  CHECK_EQ(transcribe_model_load_file("/nonexistent/model.gguf", &lp, &model), 1, "backend request -1");
  /* With valid parameters the same path now gets as far as the missing file. */
  lp.backend = 0;
  CHECK_EQ(transcribe_model_load_file("/nonexistent/model.gguf", &lp, &model), 3, "missing file");
  /* An empty path counts as a file not found, unlike a null path, which is an invalid argument. */
  CHECK_EQ(transcribe_model_load_file("", NULL, &model), 3, "empty path");

  CHECK_EQ(transcribe_session_init(NULL, NULL, &session), 1, "session without model");
  CHECK_EQ(session == NULL, 1, "session_init clears out on failure");
  transcribe_session_params_init(&sp);
  CHECK_EQ(transcribe_session_init(NULL, &sp, NULL), 1, "session without out");
  CHECK_EQ(transcribe_run(NULL, NULL, 0, NULL), 1, "run without session");
  /* Has to follow a refused call that logs no error line: the last error belongs to the thread,
     and the failed loads above may have left a reason that this refusal must replace. */
  CHECK_EQ(strcmp(transcribe_last_error(), ""), 0, "a refusal without a reason leaves none");
  CHECK_EQ(strcmp(transcribe_session_last_error(NULL), ""), 0, "reason of a null session");

  /* The remaining queries must answer a null handle with zero or an empty string instead of
     reading through it. */
  CHECK_EQ(transcribe_model_supports(NULL, 3), 0, "supports on null model");
  CHECK_EQ(strcmp(transcribe_model_arch_string(NULL), ""), 0, "arch string of null model");
  CHECK_EQ(strcmp(transcribe_full_text(NULL), ""), 0, "full text of null session");
  CHECK_EQ(transcribe_n_tokens(NULL), 0, "token count of null session");
  /* Freeing null must do nothing; a crash here would end the whole test program. */
  transcribe_model_free(NULL);
  transcribe_session_free(NULL);
}

/* Entry point for the C++ test; returns the number of failures, with their text in report. cap
   must be at least 1, since the terminator is written unconditionally. */
int velto_c_interface_checks(char *report, size_t cap) {
  g_report = report;
  g_cap = cap;
  g_failures = 0;
  /* Has to come before the checks, because fail() measures the report with strlen. */
  report[0] = '\0';
  check_records();
  check_statuses();
  check_ext();
  check_operation_sizes();
  return g_failures;
}
