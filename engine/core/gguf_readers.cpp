/*
 * Looks up GGUF metadata keys, compares the stored type with the wanted one and turns absent,
 * mistyped or out-of-range values into a status and an error line. Single-value and array readers
 * go mostly through probe, which yields a key id and a three-way result; the require and optional
 * wrappers map that result to a status, and found_versus looks the key up again to describe a
 * failure. The check functions take values that were already read, so a caller can also use them
 * on derived settings. At the end, two loaders combine these pieces to fill a capabilities struct
 * and a model's language lists. No state is shared between calls, and the context is only read.
 */
#include "engine/core/gguf_readers.h"

#include <cmath>
#include <limits>

#include "engine/core/log.h"
#include "engine/core/model.h"

namespace transcribe {
namespace {

// These numbers are the results the header promises for the probing readers, so callers outside
// depend on them; don't renumber them here alone.
constexpr int kAbsent = 0;
constexpr int kRead = 1;
constexpr int kWrongType = 2;

// The key's id when present with the given type; kAbsent / kWrongType otherwise.
int probe(const gguf_context* ctx, const char* key, gguf_type type, int64_t* id) {
  // The id stays untouched on this path, which is why callers start it at -1 and use it only after
  // kRead.
  if (ctx == nullptr || key == nullptr) return kAbsent;
  *id = gguf_find_key(ctx, key);
  if (*id < 0) return kAbsent;
  // The getters in gguf.h abort when the stored type differs from the one they read, so this
  // comparison has to come before a value is fetched.
  return gguf_get_kv_type(ctx, *id) == type ? kRead : kWrongType;
}

// gguf_type_name gives null for a type it doesn't know; the number is shown then, since building a
// std::string from null is undefined.
std::string type_name(gguf_type type) {
  const char* name = gguf_type_name(type);
  return name != nullptr ? name : "type " + std::to_string(static_cast<int>(type));
}

// Kept unsigned so that the comparison with a stored UINT32 is unsigned on both sides: 2147483647
// fits, 2147483648 does not.
constexpr uint32_t kInt32Max = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// A UINT32 that an int32 destination cannot hold.
bool u32_too_large(const gguf_context* ctx, int64_t id) { return gguf_get_val_u32(ctx, id) > kInt32Max; }

// What the file holds under `key` against what the reader wanted: "absent", or
// "is i32, expected u32" (an array with its element type: "is arr of i32").
std::string found_versus(const gguf_context* ctx, const char* key, const std::string& wanted) {
  // Repeats the lookup instead of taking an id, so the callers that report a failure need only the
  // key; a null context or key is described as absent.
  const int64_t id = ctx != nullptr && key != nullptr ? gguf_find_key(ctx, key) : -1;
  if (id < 0) return "absent";
  const gguf_type type = gguf_get_kv_type(ctx, id);
  // Tested before the general wording: read_kv_u32 refuses such a value although its type matches,
  // and the line would otherwise say "is u32, expected u32".
  if (type == GGUF_TYPE_UINT32 && u32_too_large(ctx, id)) {
    return "is u32 = " + std::to_string(gguf_get_val_u32(ctx, id)) + ", above " + std::to_string(kInt32Max);
  }
  std::string found = type_name(type);
  // The element type may be asked for only when the value is an array, hence the condition.
  if (type == GGUF_TYPE_ARRAY) found += " of " + type_name(gguf_get_arr_type(ctx, id));
  return "is " + found + ", expected " + wanted;
}

// Logs and returns the error in one expression, so the require readers can use it directly as
// their failure result. It doesn't distinguish absent from mistyped itself; found_versus works
// that out for the text in parentheses.
transcribe_status required_failed(const gguf_context* ctx, const char* label, const char* key, gguf_type wanted) {
  // The temporary string behind c_str() lives until the end of this full statement, so the pointer
  // stays valid during the log call.
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type (%s)", label, key,
                 found_versus(ctx, key, type_name(wanted)).c_str());
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// Takes the wanted type as text because a single gguf_type can't express an array with its element
// type, such as "arr of str".
transcribe_status optional_wrong(const gguf_context* ctx, const char* label, const char* key,
                                 const std::string& wanted) {
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: optional KV \"%s\" has wrong type (%s)", label, key,
                 found_versus(ctx, key, wanted).c_str());
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status optional_wrong(const gguf_context* ctx, const char* label, const char* key, gguf_type wanted) {
  return optional_wrong(ctx, label, key, type_name(wanted));
}

}  // namespace

// The string belongs to the context, so its characters are copied into the caller's std::string,
// which can then outlive the context.
int read_kv_str(const gguf_context* ctx, const char* key, std::string* out) {
  int64_t id = -1;
  int r = probe(ctx, key, GGUF_TYPE_STRING, &id);
  if (r != kRead) return r;
  const char* s = gguf_get_val_str(ctx, id);
  if (s == nullptr) return kWrongType;
  *out = s;
  return kRead;
}

int read_kv_u32(const gguf_context* ctx, const char* key, int32_t* out) {
  int64_t id = -1;
  int r = probe(ctx, key, GGUF_TYPE_UINT32, &id);
  // Must precede the cast below: 4294967295 would otherwise reach the caller as -1 and pass for a
  // value the file never stated.
  if (r == kRead && u32_too_large(ctx, id)) return kWrongType;
  if (r == kRead) *out = static_cast<int32_t>(gguf_get_val_u32(ctx, id));
  return r;
}

int read_kv_f32(const gguf_context* ctx, const char* key, float* out) {
  int64_t id = -1;
  int r = probe(ctx, key, GGUF_TYPE_FLOAT32, &id);
  if (r == kRead) *out = gguf_get_val_f32(ctx, id);
  return r;
}

// Does its own lookup because probe accepts one type and this reader accepts two. It deliberately
// omits the u32_too_large test, so it suits ids where a negative result means none, not counts.
int read_kv_int(const gguf_context* ctx, const char* key, int32_t* out) {
  if (ctx == nullptr || key == nullptr) return kAbsent;
  int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return kAbsent;
  switch (gguf_get_kv_type(ctx, id)) {
    case GGUF_TYPE_INT32: *out = gguf_get_val_i32(ctx, id); return kRead;
    case GGUF_TYPE_UINT32: *out = static_cast<int32_t>(gguf_get_val_u32(ctx, id)); return kRead;
    default: return kWrongType;
  }
}

int read_kv_str_array(const gguf_context* ctx, const char* key, std::vector<std::string>* out) {
  int64_t id = -1;
  int r = probe(ctx, key, GGUF_TYPE_ARRAY, &id);
  if (r != kRead) return r;
  // An array of another element type must be turned away before gguf_get_arr_str, which works on
  // string arrays only.
  if (gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING) return kWrongType;
  size_t n = gguf_get_arr_n(ctx, id);
  // Collected in a local vector and moved out at the end, so a null element halfway through leaves
  // the caller's list as it was.
  std::vector<std::string> values;
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char* s = gguf_get_arr_str(ctx, id, i);
    if (s == nullptr) return kWrongType;
    values.emplace_back(s);
  }
  *out = std::move(values);
  return kRead;
}

int read_kv_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>* out) {
  int64_t id = -1;
  int r = probe(ctx, key, GGUF_TYPE_ARRAY, &id);
  if (r != kRead) return r;
  if (gguf_get_arr_type(ctx, id) != GGUF_TYPE_INT32) return kWrongType;
  size_t n = gguf_get_arr_n(ctx, id);
  // An empty array is valid: the data pointer is not asked for, and the assign below then copies
  // an empty range, which clears the caller's vector. A null pointer counts as a failure only when
  // there are elements to copy.
  const void* data = n > 0 ? gguf_get_arr_data(ctx, id) : nullptr;
  if (n > 0 && data == nullptr) return kWrongType;
  const auto* values = static_cast<const int32_t*>(data);
  out->assign(values, values + n);
  return kRead;
}

// On failure the destination keeps its old value, because read_kv_u32 writes it only when it
// returns kRead. The same holds for the float and string versions below.
transcribe_status require_kv_u32(const gguf_context* ctx, const char* key, const char* label,
                                 int32_t* out) {
  return read_kv_u32(ctx, key, out) == kRead ? TRANSCRIBE_OK : required_failed(ctx, label, key, GGUF_TYPE_UINT32);
}

transcribe_status require_kv_f32(const gguf_context* ctx, const char* key, const char* label,
                                 float* out) {
  return read_kv_f32(ctx, key, out) == kRead ? TRANSCRIBE_OK : required_failed(ctx, label, key, GGUF_TYPE_FLOAT32);
}

transcribe_status require_kv_str(const gguf_context* ctx, const char* key, const char* label,
                                 std::string* out) {
  return read_kv_str(ctx, key, out) == kRead ? TRANSCRIBE_OK : required_failed(ctx, label, key, GGUF_TYPE_STRING);
}

// A missing key is a normal case and yields the default, but a key of another type is an error
// instead of a silent fallback; the destination is then left unwritten.
transcribe_status optional_kv_bool(const gguf_context* ctx, const char* key, const char* label,
                                   bool def, bool* out) {
  int64_t id = -1;
  switch (probe(ctx, key, GGUF_TYPE_BOOL, &id)) {
    case kAbsent: *out = def; return TRANSCRIBE_OK;
    case kRead: *out = gguf_get_val_bool(ctx, id); return TRANSCRIBE_OK;
    default: return optional_wrong(ctx, label, key, GGUF_TYPE_BOOL);
  }
}

transcribe_status optional_kv_str(const gguf_context* ctx, const char* key, const char* label,
                                  const char* def, std::string* out) {
  std::string value;
  switch (read_kv_str(ctx, key, &value)) {
    // A null default becomes an empty string, since assigning a null pointer to a std::string is
    // undefined.
    case kAbsent: *out = def != nullptr ? def : ""; return TRANSCRIBE_OK;
    case kRead: *out = std::move(value); return TRANSCRIBE_OK;
    default: return optional_wrong(ctx, label, key, GGUF_TYPE_STRING);
  }
}

// Accepts a stored INT32 only; a file that holds the same number as UINT32 gets the wrong-type
// error.
transcribe_status optional_kv_i32(const gguf_context* ctx, const char* key, const char* label,
                                  int32_t def, int32_t* out) {
  int64_t id = -1;
  switch (probe(ctx, key, GGUF_TYPE_INT32, &id)) {
    case kAbsent: *out = def; return TRANSCRIBE_OK;
    case kRead: *out = gguf_get_val_i32(ctx, id); return TRANSCRIBE_OK;
    default: return optional_wrong(ctx, label, key, GGUF_TYPE_INT32);
  }
}

// Goes through read_kv_u32 and so inherits its limit: a stored 3000000000 is an error here, not
// the default. The default itself may be negative, which lets a caller tell an absent key from any
// stored value.
transcribe_status optional_kv_u32(const gguf_context* ctx, const char* key, const char* label,
                                  int32_t def, int32_t* out) {
  int32_t value = 0;
  switch (read_kv_u32(ctx, key, &value)) {
    case kAbsent: *out = def; return TRANSCRIBE_OK;
    case kRead: *out = value; return TRANSCRIBE_OK;
    default: return optional_wrong(ctx, label, key, GGUF_TYPE_UINT32);
  }
}

// Reads into a local first, so the destination changes only when the value has passed both the
// type and the range check.
transcribe_status require_kv_dim(const gguf_context* ctx, const char* key, const char* label, int32_t* out,
                                 IntRange range) {
  int32_t value = 0;
  if (read_kv_u32(ctx, key, &value) != kRead) return required_failed(ctx, label, key, GGUF_TYPE_UINT32);
  if (transcribe_status st = check_setting_range(label, key, value, range); st != TRANSCRIBE_OK) return st;
  *out = value;
  return TRANSCRIBE_OK;
}

// Stops at the first failure. Fields earlier in the table have been written by then, so the caller
// should discard the whole set on an error.
transcribe_status require_kv_dims(const gguf_context* ctx, const char* label, std::initializer_list<DimField> fields) {
  for (const DimField& f : fields) {
    if (transcribe_status st = require_kv_dim(ctx, f.key, label, f.out, f.range); st != TRANSCRIBE_OK) return st;
  }
  return TRANSCRIBE_OK;
}

// Takes 64 bits so that a product or sum of settings can be checked before it is narrowed to
// int32.
transcribe_status check_setting_range(const char* label, const char* key, int64_t value, IntRange range) {
  if (value >= range.min && value <= range.max) return TRANSCRIBE_OK;
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: \"%s\" = %lld is out of range [%d, %d]", label, key,
                 static_cast<long long>(value), range.min, range.max);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status check_positive_dims(const char* label, const char* what, std::initializer_list<NamedSetting> values) {
  for (const NamedSetting& v : values) {
    // The upper bound matters as much as the lower one, as callers may narrow or multiply these
    // values afterwards. A value of 0 logs just the number, while 20000000 also gets the suffix
    // about the largest setting.
    if (v.value >= 1 && v.value <= kMaxSetting) continue;
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: %s must be positive (\"%s\" = %lld%s)", label, what, v.key,
                   static_cast<long long>(v.value), v.value < 1 ? "" : ", above the largest setting");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

// The order of the checks matters: the first bounds all five sizes to 1 through kMaxSetting, and
// n_fft is settled before it serves as the upper limit for the hop.
transcribe_status check_frontend_sizes(const char* label, const FrontendSizes& s) {
  if (transcribe_status st = check_positive_dims(label, "frontend dimensions",
                                                 {{"stt.frontend.num_mels", s.num_mels},
                                                  {"stt.frontend.sample_rate", s.sample_rate},
                                                  {"stt.frontend.n_fft", s.n_fft},
                                                  {"stt.frontend.win_length", s.win_length},
                                                  {"stt.frontend.hop_length", s.hop_length}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  // Exact equality, as nothing here resamples: a file stating 8000 or 44100 is refused even though
  // both are plausible rates.
  if (s.sample_rate != kEngineSampleRate) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "%s: \"stt.frontend.sample_rate\" = %lld Hz is not the %d Hz the engine's audio arrives at", label,
                   static_cast<long long>(s.sample_rate), kEngineSampleRate);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (transcribe_status st = check_setting_range(label, "stt.frontend.n_fft", s.n_fft, {2, kMaxFftSize});
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st =
          check_setting_range(label, "stt.frontend.win_length", s.win_length, {kMinFrameSamples, kMaxFftSize});
      st != TRANSCRIBE_OK) {
    return st;
  }
  // The cast can't lose bits because n_fft is at most kMaxFftSize by now. With n_fft 512, a hop of
  // 160 passes while 8 and 600 fail. An n_fft below 16 passes its own check but leaves an empty
  // range here, for example [16, 8], so no hop is accepted.
  return check_setting_range(label, "stt.frontend.hop_length", s.hop_length,
                             {kMinFrameSamples, static_cast<int32_t>(s.n_fft)});
}

transcribe_status check_setting_within(const char* label, const char* key, float value, float lo, float hi) {
  // Written as the condition for passing, so a NaN, for which both comparisons are false, falls
  // through to the error.
  if (value >= lo && value <= hi) return TRANSCRIBE_OK;
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: \"%s\" = %g is out of range [%g, %g]", label, key,
                 static_cast<double>(value), static_cast<double>(lo), static_cast<double>(hi));
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// Dimensions are rotated in pairs, hence the even count. For a head of 16, the counts 2, 8 and 16
// pass, while 0, 7 and 18 fail. The raw value is used only in the message, to show what the file
// said next to what it came to.
transcribe_status check_rotary_width(const char* label, const char* key, double value, int64_t rotary_dims,
                                     int64_t head_dim) {
  if (rotary_dims >= 2 && rotary_dims <= head_dim && rotary_dims % 2 == 0) return TRANSCRIBE_OK;
  transcribe_log(TRANSCRIBE_LOG_ERROR,
                 "%s: \"%s\" = %g turns %lld of a head's %lld dimensions (an even count from 2 to %lld)", label, key,
                 value, static_cast<long long>(rotary_dims), static_cast<long long>(head_dim),
                 static_cast<long long>(head_dim));
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status check_encoder_positions(const char* label, const char* key, int64_t positions, double ms_per_frame) {
  const double held_ms = static_cast<double>(positions) * ms_per_frame;
  // Zero is let through before the duration is considered. At 80 ms a frame, 6 positions hold 480
  // ms and fail, 7 hold 560 ms and pass; a negative count gives a negative duration and fails too.
  if (positions == 0 || (held_ms >= 500.0 && positions <= kMaxSetting)) return TRANSCRIBE_OK;
  transcribe_log(TRANSCRIBE_LOG_ERROR,
                 "%s: \"%s\" = %lld holds %.0f ms of audio (at least half a second's frames, at most %d; 0 for "
                 "no limit)",
                 label, key, static_cast<long long>(positions), held_ms, kMaxSetting);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status check_audio_span(const char* label, const char* key, int64_t value, double ms_per_unit,
                                   int64_t max_ms) {
  // Computed in double, so a huge count can't overflow as an integer product would. At 0.0625 ms a
  // unit (one sample at 16 kHz), 9600000 units span exactly 600000 ms and still pass the default
  // limit.
  const double span_ms = static_cast<double>(value) * ms_per_unit;
  if (value >= 0 && span_ms <= static_cast<double>(max_ms)) return TRANSCRIBE_OK;
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: \"%s\" = %lld spans %.1f s of audio, more than %.0f s", label, key,
                 static_cast<long long>(value), span_ms / 1000.0, static_cast<double>(max_ms) / 1000.0);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// Follows the same pattern as require_kv_dim: type first, then value, and the destination is
// written last.
transcribe_status require_kv_positive_f32(const gguf_context* ctx, const char* key, const char* label, float* out) {
  float value = 0.0f;
  if (read_kv_f32(ctx, key, &value) != kRead) return required_failed(ctx, label, key, GGUF_TYPE_FLOAT32);
  if (transcribe_status st = check_positive_setting(label, key, value); st != TRANSCRIBE_OK) return st;
  *out = value;
  return TRANSCRIBE_OK;
}

transcribe_status check_positive_setting(const char* label, const char* key, float value) {
  // Infinity is above zero, so the comparison alone would accept it; isfinite is what keeps it
  // out.
  if (std::isfinite(value) && value > 0.0f) return TRANSCRIBE_OK;
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: \"%s\" = %g must be finite and above 0", label, key,
                 static_cast<double>(value));
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// Valid ids run from 0 to n_vocab - 1, so an id equal to the vocabulary size fails, and an empty
// vocabulary refuses every id.
transcribe_status check_id_below(const char* label, const char* what, int64_t id, int64_t n_vocab) {
  if (id >= 0 && id < n_vocab) return TRANSCRIBE_OK;
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: \"%s\" = %lld is not an id of the %lld-piece vocabulary", label, what,
                 static_cast<long long>(id), static_cast<long long>(n_vocab));
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status check_vocab_covers(const char* label, size_t n_pieces, int64_t n_outputs, const char* what) {
  // Surplus pieces are fine; only a shortage is an error, because an output without a piece would
  // have no text. The sign is tested before the cast to unsigned.
  if (n_outputs >= 0 && n_pieces >= static_cast<uint64_t>(n_outputs)) return TRANSCRIBE_OK;
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: the vocabulary has %zu pieces, fewer than the %lld outputs of \"%s\"",
                 label, n_pieces, static_cast<long long>(n_outputs), what);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status check_ctc_vocab_covers(const char* label, size_t n_pieces, int64_t n_classes, int64_t blank_id,
                                         const char* blank_key, const char* what) {
  // The blank must be a real class before its position can decide how many pieces are needed.
  if (transcribe_status st = check_id_below(label, blank_key, blank_id, n_classes); st != TRANSCRIBE_OK) return st;
  // With 1025 classes and blank 1024, 1024 pieces suffice, as ids 0 to 1023 still line up with
  // their pieces. With blank 0, all 1025 are needed, because the classes after the blank keep
  // their own indices.
  return check_vocab_covers(label, n_pieces, blank_id == n_classes - 1 ? n_classes - 1 : n_classes, what);
}

transcribe_status read_capability_flags(const gguf_context* ctx, transcribe_capabilities* caps) {
  if (ctx == nullptr || caps == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  struct Flag {
    const char* key;
    bool* dest;
  };
  // Pairs each key with the field it sets, so supporting another flag takes one more row here and
  // no change to the loop.
  const Flag flags[] = {
      {"stt.capability.translate", &caps->supports_translate},
      {"stt.capability.lang_detect", &caps->supports_language_detect},
      {"stt.capability.streaming", &caps->supports_streaming},
  };
  for (const Flag& f : flags) {
    int64_t id = -1;
    int r = probe(ctx, f.key, GGUF_TYPE_BOOL, &id);
    // Flags are written as the loop goes, so an error on a later key leaves the earlier ones
    // already updated.
    if (r == kWrongType) return optional_wrong(ctx, "read_capability_flags", f.key, GGUF_TYPE_BOOL);
    if (r == kRead) *f.dest = gguf_get_val_bool(ctx, id);
  }
  return TRANSCRIBE_OK;
}

bool is_language_code(std::string_view code) {
  // Plain ASCII ranges rather than isalpha, whose answer depends on the locale and which is
  // undefined for negative char values.
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The emptiness test must come first, since front() on an empty view is undefined.
  if (code.empty() || code.size() > 32 || !letter(code.front())) return false;
  for (char c : code) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
  }
  return true;
}

namespace {

// Index of the first entry of `list` that `ok` refuses, or -1.
template <class Ok>
int64_t first_refused(const std::vector<std::string>& list, Ok ok) {
  for (size_t i = 0; i < list.size(); ++i) {
    // Positions count from 0, and the caller puts this number in its error line unchanged.
    if (!ok(list[i])) return static_cast<int64_t>(i);
  }
  return -1;
}

// Splits at the first ">". In "en>de>fr" the second half is "de>fr", which fails because ">" is
// not allowed in a code; ">de" and "en>" fail on their empty half.
bool is_language_pair(const std::string& pair) {
  const size_t at = pair.find('>');
  return at != std::string::npos && is_language_code(std::string_view(pair).substr(0, at)) &&
         is_language_code(std::string_view(pair).substr(at + 1));
}

}  // namespace

transcribe_status read_language_lists(const gguf_context* ctx, transcribe_model* model) {
  if (ctx == nullptr || model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Read all three before publishing any, so a bad later key leaves the model unchanged.
  std::vector<std::string> languages, targets, pairs;
  const auto wrong = [ctx](const char* key) {
    return optional_wrong(ctx, "read_language_lists", key, "arr of str");
  };
  // The entry itself is not printed: it is what the file says, control bytes and all.
  const auto refused = [](const char* key, int64_t entry, const char* what) {
    // Names the entry by its position so that whoever made the file can still find it without its
    // content reaching the log.
    transcribe_log(TRANSCRIBE_LOG_ERROR, "read_language_lists: \"%s\" entry %lld is not %s", key,
                   static_cast<long long>(entry), what);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  };
  int r_lang = read_kv_str_array(ctx, "general.languages", &languages);
  if (r_lang == kWrongType) return wrong("general.languages");
  // An absent key leaves the local list empty, so the check finds nothing to refuse and needs no
  // test of r_lang.
  if (int64_t bad = first_refused(languages, is_language_code); bad >= 0) {
    return refused("general.languages", bad, "a language code");
  }
  int r_targets = read_kv_str_array(ctx, "stt.translation.target_languages", &targets);
  if (r_targets == kWrongType) return wrong("stt.translation.target_languages");
  if (int64_t bad = first_refused(targets, is_language_code); bad >= 0) {
    return refused("stt.translation.target_languages", bad, "a language code");
  }
  int r_pairs = read_kv_str_array(ctx, "stt.translation.pairs", &pairs);
  if (r_pairs == kWrongType) return wrong("stt.translation.pairs");
  if (int64_t bad = first_refused(pairs, is_language_pair); bad >= 0) {
    return refused("stt.translation.pairs", bad, "two language codes joined by \">\"");
  }
  // Publishing depends on kRead, not on the list having entries: a list that is present but empty
  // is handed over too, while an absent one must not overwrite what the model already has.
  if (r_lang == kRead) model->set_languages(std::move(languages));
  if (r_targets == kRead) model->set_translate_targets(std::move(targets));
  if (r_pairs == kRead) model->set_translation_pairs(std::move(pairs));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
