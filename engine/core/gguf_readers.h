#pragma once
// Typed readers of GGUF metadata keys with one convention for absent and mistyped keys.
//  - probing readers: 0 absent, 1 read, 2 wrong type; the destination changes only on 1;
//  - required readers: 0 read; otherwise one error line and TRANSCRIBE_ERR_GGUF_LOAD;
//  - optional readers: 0 with the value or the default; a wrong type logs and gives 4.
// The error lines name the key and what the file holds instead: `<label>: required KV "<key>"
// missing or wrong type (absent)`, `... (is i32, expected u32)`.
// Types are compared exactly (an INT32 is not a UINT32) except where a reader says otherwise.
// A UINT32 above the signed 32-bit range does not fit the readers' int32 destinations: it is
// read as a wrong type ("is u32 = 4294967295, above 2147483647"), except by read_kv_int.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gguf.h>

#include "engine/include/transcribe.h"

struct transcribe_model;

namespace transcribe {

int read_kv_str(const gguf_context* ctx, const char* key, std::string* out);
int read_kv_u32(const gguf_context* ctx, const char* key, int32_t* out);
int read_kv_f32(const gguf_context* ctx, const char* key, float* out);
// INT32 or UINT32, a UINT32 kept as its 32-bit pattern (a file's 0xFFFFFFFF id is -1, no id).
int read_kv_int(const gguf_context* ctx, const char* key, int32_t* out);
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

// The checked readers, for what graphs and decoders build on. Each logs one line naming the key
// and its value and gives TRANSCRIBE_ERR_GGUF_LOAD; a missing or mistyped key fails as with the
// required readers.

// The inclusive bounds of a count or extent. The default upper bound keeps products of a few of
// them far inside 64 bits and any allocation they size refusable.
inline constexpr int32_t kMaxSetting = 1 << 24;
struct IntRange {
  int32_t min = 1;
  int32_t max = kMaxSetting;
};

// A UINT32 count or extent inside `range`: `<label>: "<key>" = 0 is out of range
// [1, 16777216]`.
transcribe_status require_kv_dim(const gguf_context* ctx, const char* key, const char* label, int32_t* out,
                                 IntRange range = {});
// A table of them, read in order; the first that fails is the one reported.
struct DimField {
  const char* key;
  int32_t* out;
  IntRange range = {};
};
transcribe_status require_kv_dims(const gguf_context* ctx, const char* label, std::initializer_list<DimField> fields);
// The same check on a value already read (a setting derived from others, an optional one).
transcribe_status check_setting_range(const char* label, const char* key, int64_t value, IntRange range = {});

// Counts and extents already read, checked together against [1, kMaxSetting]: `<label>: <what>
// must be positive ("<key>" = 0)` for the first that is not.
struct NamedSetting {
  const char* key;
  int64_t value;
};
transcribe_status check_positive_dims(const char* label, const char* what, std::initializer_list<NamedSetting> values);

// The rate the engine's audio arrives at, and so the one rate a front end can compute at: a file
// that states another would read every frequency and duration wrongly.
inline constexpr int32_t kEngineSampleRate = 16000;
// A frame's window and hop hold at least a millisecond of that audio (speech front ends take 10
// to 25), and its FFT at most about a second (they take 25 to 32 ms): a hop of one sample makes
// sixteen thousand frames a second to hold, and a million-point FFT a filterbank of gigabytes.
inline constexpr int32_t kMinFrameSamples = kEngineSampleRate / 1000;
inline constexpr int32_t kMaxFftSize = 1 << 14;

// The five sizes of a spectrogram front end, under the keys every family's file shares
// ("stt.frontend.num_mels", "...sample_rate", "...n_fft", "...win_length", "...hop_length"),
// checked as check_positive_dims does with `what` "frontend dimensions", then against what a
// front end computes: the sample rate kEngineSampleRate (`<label>: "stt.frontend.sample_rate" =
// 1 Hz is not the 16000 Hz the engine's audio arrives at`), n_fft in [2, kMaxFftSize], the window
// at least kMinFrameSamples (that it fits the FFT is each front end's own check) and the hop in
// [kMinFrameSamples, n_fft], with check_setting_range's message.
struct FrontendSizes {
  int64_t num_mels, sample_rate, n_fft, win_length, hop_length;
};
transcribe_status check_frontend_sizes(const char* label, const FrontendSizes& s);

// A FLOAT32 setting inside [lo, hi] (a NaN never is): `<label>: "<key>" = -1e+30 is out of range
// [0, 1]`.
transcribe_status check_setting_within(const char* label, const char* key, float value, float lo, float hi);

// The width a rotary embedding turns, `rotary_dims` of a head of `head_dim` (what `key`, the
// fraction or count the file gives as `value`, comes to): at least one pair and an even count no
// wider than the head, or the embedding has nothing to rotate (`<label>: "<key>" = 1e-42 turns 0
// of a head's 16 dimensions (an even count from 2 to 16)`).
transcribe_status check_rotary_width(const char* label, const char* key, double value, int64_t rotary_dims,
                                     int64_t head_dim);

// An encoder's longest sequence, `positions` frames of `ms_per_frame` milliseconds each under
// `key`: 0 where it means no limit, otherwise room for at least half a second of audio, a word
// (a real model's holds minutes), and no more than kMaxSetting (`<label>: "<key>" = 1 holds 80
// ms of audio (at least half a second's frames, at most 16777216; 0 for no limit)`).
transcribe_status check_encoder_positions(const char* label, const char* key, int64_t positions, double ms_per_frame);

// The most audio one window of a family spans (a chunk the encoder takes whole, the silence a
// stream is delayed by): ten minutes, where real ones span 30 s at most. A window's buffers are
// sized by it whatever the input's length, so a file's window of 2^31 samples is 8 GB to fill.
inline constexpr int64_t kMaxWindowMs = 10 * 60 * 1000;
// `value` units of `ms_per_unit` milliseconds under `key`, spanning at most `max_ms` of audio; 0
// passes (a family derives it, or refuses it, itself): `<label>: "<key>" = 2147483647 spans
// 134217.7 s of audio, more than 600 s`.
transcribe_status check_audio_span(const char* label, const char* key, int64_t value, double ms_per_unit,
                                   int64_t max_ms = kMaxWindowMs);

// A FLOAT32 that is finite and above zero (a norm epsilon, a scale):
// `<label>: "<key>" = nan must be finite and above 0`.
transcribe_status require_kv_positive_f32(const gguf_context* ctx, const char* key, const char* label, float* out);
transcribe_status check_positive_setting(const char* label, const char* key, float value);

// A token id the decoder indexes its vocabulary or output layer with: `<label>: "<what>" = 1000000
// is not an id of the 64-piece vocabulary`.
transcribe_status check_id_below(const char* label, const char* what, int64_t id, int64_t n_vocab);

// A vocabulary that names every output of the layer that scores it: `<label>: the vocabulary
// has 3 pieces, fewer than the 64 outputs of "<what>"`.
transcribe_status check_vocab_covers(const char* label, size_t n_pieces, int64_t n_outputs, const char* what);
// The same for a CTC head of `n_classes` outputs whose blank (`blank_key`'s id, checked to be
// one of them) needs no piece when it is the last class.
transcribe_status check_ctc_vocab_covers(const char* label, size_t n_pieces, int64_t n_classes, int64_t blank_id,
                                         const char* blank_key, const char* what);

// stt.capability.{translate,lang_detect,streaming} into the capabilities; absent keys leave the
// family's flags. Another type gives 4 after a line naming the key; a null context gives 1.
transcribe_status read_capability_flags(const gguf_context* ctx, transcribe_capabilities* caps);

// general.languages, stt.translation.target_languages and stt.translation.pairs into the model
// (present lists replace, absent ones stay). A wrong type or null element gives 4 (a wrong type
// after a line naming the key) and leaves every list as it was; so does an entry that is not a
// language code (is_language_code) or a pair that is not two of them joined by ">", after a line
// naming the key and the entry's place: a caller could ask for no such language, and the app
// would pick it for the runs, every one of which would then fail.
transcribe_status read_language_lists(const gguf_context* ctx, transcribe_model* model);

// A language code as models list them ("en", "yue", "zh-Hans", "pt_BR"): an ASCII letter, then
// up to 31 ASCII letters, digits, "-" or "_".
bool is_language_code(std::string_view code);

}  // namespace transcribe
