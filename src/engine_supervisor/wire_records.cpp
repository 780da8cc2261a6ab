/*
 * Turns requests, responses and their nested option and result records into JSON and back. Writers
 * emit fields straight to a JsonWriter in a fixed order; record readers bind a table of field
 * names to callbacks that fill a local record, and hand it to read_record, which drives the
 * JsonReader. Variants are read through read_tagged, which picks the alternative by name and then
 * calls back for the payload. A writer and its reader must change together, since fields are
 * matched by name in objects but by position in arrays.
 */
#include "engine_supervisor/wire_records.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <vector>

namespace velto::engine_supervisor::wire {
namespace {

// Position in these tables carries the meaning: read_enum casts the index of the matched name to
// the enum, and write_enum indexes the table with the enum value. A name added or moved here must
// therefore match the enumerator's numeric value, counted from 0. For a task, "Translate" stands
// for value 1.
constexpr std::array<std::string_view, 3> kTaskNames{"Transcribe", "Translate", "Instruct"};
constexpr std::array<std::string_view, 5> kTimestampNames{"None", "Auto", "Segment", "Word", "Token"};
constexpr std::array<std::string_view, 3> kTriStateNames{"Default", "Off", "On"};
constexpr std::array<std::string_view, 4> kPresetNames{"Default", "VeryHighLatency", "HighLatency", "LowLatency"};
constexpr std::array<std::string_view, 3> kCommitNames{"Auto", "OnFinalize", "StablePrefix"};
constexpr std::array<std::string_view, 7> kBackendNames{"Auto", "Cpu", "CpuAccel", "Metal", "Vulkan", "Cuda", "Rocm"};
constexpr std::array<std::string_view, 5> kDeviceTypeNames{"Cpu", "Gpu", "Igpu", "Accel", "Unknown"};
// read_run_family tests these by index, while write_family spells the same names out as literals,
// so a rename has to be made in both places.
constexpr std::array<std::string_view, 2> kRunFamilyNames{"Whisper", "Sortformer"};
// write_stream_family indexes this table with the variant's index, so the order must be that of
// the StreamFamily alternatives; read_stream_family switches on the same numbers.
constexpr std::array<std::string_view, 4> kStreamFamilyNames{"ParakeetStream", "ParakeetBuffered",
                                                             "MoonshineStreaming", "VoxtralRealtime"};
constexpr std::array<std::string_view, 3> kSelectorNames{"Auto", "Key", "Index"};
// Follows the order of the Request alternatives, because write takes the name at v.index().
// read_request also hard-codes 4 (Feed) and 6 (StreamReset) as the variants without payload, so
// inserting a name before them shifts those numbers.
constexpr std::array<std::string_view, 7> kRequestNames{"Hello", "Load", "Run", "StreamBegin",
                                                        "Feed", "Finalize", "StreamReset"};
// Follows the order of the Response alternatives in the same way; read_response treats index 5,
// Ok, as the variant without payload.
constexpr std::array<std::string_view, 7> kResponseNames{"Hello", "Loaded", "Transcript", "Fed",
                                                         "Finalized", "Ok", "Error"};

template <class E, size_t N>
E read_enum(JsonReader& r, const std::array<std::string_view, N>& names) {
  return static_cast<E>(r.read_unit_enum(names));
}

template <class E, size_t N>
void write_enum(JsonWriter& w, E v, const std::array<std::string_view, N>& names) {
  w.string(names[static_cast<size_t>(v)]);
}

// Deduces the optional's type from what f returns, so the same helper serves strings, numbers,
// enums and nested records. f runs only when the next value is not null, and must consume exactly
// that one value.
template <class F>
auto read_opt(JsonReader& r, F f) -> std::optional<decltype(f())> {
  if (r.try_null()) return std::nullopt;
  return f();
}

template <class T, class F>
std::vector<T> read_list(JsonReader& r, F f) {
  // f is called once per element and has to read the whole element, because next_element expects
  // to stand right after it. An empty array gives an empty vector, which is different from null: a
  // caller that allows null wraps this in read_opt.
  std::vector<T> out;
  r.begin_array();
  while (r.next_element()) out.push_back(f());
  return out;
}

// An externally tagged enumeration: a bare name for a variant without payload, or an object
// with the variant name as its one key. Returns the variant index.
size_t read_tagged(JsonReader& r, std::span<const std::string_view> names, const std::function<bool(size_t)>& is_unit,
                   const std::function<void(size_t)>& read_payload) {
  // Names are compared exactly, case included. The lambda has no return after fail, so it relies
  // on fail not returning.
  auto lookup = [&](const std::string& name) -> size_t {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    r.fail(fmt::format("unknown variant `{}`, expected {}", name, JsonReader::one_of(names)));
  };
  char c = r.peek();
  if (c == '"') {
    // The bare form is accepted only for a variant without payload. "Feed" gives 4 in a request,
    // while "Load" is rejected here even though the name is known.
    size_t index = lookup(r.read_string());
    if (!is_unit(index)) r.fail("invalid type: unit variant, expected a variant with a payload");
    return index;
  }
  if (c != '{') r.fail("expected value");
  r.begin_object();
  auto key = r.next_key();
  if (!key) r.fail("expected value");
  size_t index = lookup(*key);
  // A unit variant may also come as an object whose value is null, so {"Ok":null} reads the same
  // as "Ok". For the others, read_payload must consume exactly the one value after the key, as the
  // check for a second key follows directly.
  if (is_unit(index)) {
    if (!r.try_null()) r.invalid_type("unit variant");
  } else {
    read_payload(index);
  }
  // Asking for one more key does two jobs: it moves past the end of the object and refuses a
  // second variant, as in {"Auto":null,"Index":1}.
  if (r.next_key()) r.fail("expected value");
  return index;
}

// An unset optional is written as an explicit null, not left out, so the key stays in the object
// and read_opt turns it back into an unset value.
void write_opt_i32(JsonWriter& w, const std::optional<int32_t>& v) { v ? w.i64(*v) : w.null(); }
void write_opt_f32(JsonWriter& w, const std::optional<float>& v) { v ? w.f32(*v) : w.null(); }

void write_strings(JsonWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// ---- options --------------------------------------------------------------------------------

void write_family(JsonWriter& w, const RunFamily& family) {
  w.begin_object();
  if (const auto* wh = std::get_if<WhisperRunOptions>(&family)) {
    w.key("Whisper");
    w.begin_object();
    // The comma operator finishes its left side first, so the key is written before its value. The
    // writers here rely on that order throughout.
    w.key("initial_prompt"), w.opt_string(wh->initial_prompt);
    w.key("condition_on_prev_tokens");
    wh->condition_on_prev_tokens ? w.boolean(*wh->condition_on_prev_tokens) : w.null();
    w.key("temperature"), write_opt_f32(w, wh->temperature);
    w.key("temperature_inc"), write_opt_f32(w, wh->temperature_inc);
    w.key("compression_ratio_thold"), write_opt_f32(w, wh->compression_ratio_thold);
    w.key("logprob_thold"), write_opt_f32(w, wh->logprob_thold);
    w.key("no_speech_thold"), write_opt_f32(w, wh->no_speech_thold);
    w.key("max_prev_context_tokens"), write_opt_i32(w, wh->max_prev_context_tokens);
    w.key("seed");
    wh->seed ? w.u64(*wh->seed) : w.null();
    w.key("max_initial_timestamp"), write_opt_f32(w, wh->max_initial_timestamp);
    w.end_object();
  } else {
    // std::get throws if the variant holds anything other than Sortformer, so a third alternative
    // would need its own branch before this one.
    const auto& sf = std::get<SortformerStreamOptions>(family);
    w.key("Sortformer");
    w.begin_object();
    w.key("preset");
    sf.preset ? write_enum(w, *sf.preset, kPresetNames) : w.null();
    w.end_object();
  }
  w.end_object();
}

RunFamily read_run_family(JsonReader& r) {
  RunFamily out;
  // Neither family is a unit variant, so a bare "Whisper" is an error. A minimal input is
  // {"Whisper":{}}, which leaves the options at their defaults.
  read_tagged(
      r, kRunFamilyNames, [](size_t) { return false; },
      [&](size_t index) {
        if (index == 0) {
          WhisperRunOptions o;
          // The callbacks hold references to o, so o must be declared before the table and stay
          // alive until read_record returns. The order of the rows also fixes the order of values
          // in the array form.
          std::vector<Field> f{
              {"initial_prompt", [&](JsonReader& r) { o.initial_prompt = read_opt(r, [&] { return r.read_string(); }); }},
              {"condition_on_prev_tokens",
               [&](JsonReader& r) { o.condition_on_prev_tokens = read_opt(r, [&] { return r.read_bool(); }); }},
              {"temperature", [&](JsonReader& r) { o.temperature = read_opt(r, [&] { return r.read_f32(); }); }},
              {"temperature_inc", [&](JsonReader& r) { o.temperature_inc = read_opt(r, [&] { return r.read_f32(); }); }},
              {"compression_ratio_thold",
               [&](JsonReader& r) { o.compression_ratio_thold = read_opt(r, [&] { return r.read_f32(); }); }},
              {"logprob_thold", [&](JsonReader& r) { o.logprob_thold = read_opt(r, [&] { return r.read_f32(); }); }},
              {"no_speech_thold", [&](JsonReader& r) { o.no_speech_thold = read_opt(r, [&] { return r.read_f32(); }); }},
              {"max_prev_context_tokens",
               [&](JsonReader& r) { o.max_prev_context_tokens = read_opt(r, [&] { return r.read_i32(); }); }},
              {"seed", [&](JsonReader& r) { o.seed = read_opt(r, [&] { return r.read_u32(); }); }},
              {"max_initial_timestamp",
               [&](JsonReader& r) { o.max_initial_timestamp = read_opt(r, [&] { return r.read_f32(); }); }},
          };
          // Passing false lets a short array through: ["hi",true] sets initial_prompt and
          // condition_on_prev_tokens, and the other eight options keep their defaults.
          read_record(r, "WhisperRunOptions", f, false);
          out = std::move(o);
        } else {
          SortformerStreamOptions o;
          std::vector<Field> f{{"preset", [&](JsonReader& r) {
                                  o.preset = read_opt(r, [&] { return read_enum<SortformerPreset>(r, kPresetNames); });
                                }}};
          read_record(r, "SortformerStreamOptions", f, false);
          out = o;
        }
      });
  return out;
}

void write_stream_family(JsonWriter& w, const StreamFamily& family) {
  w.begin_object();
  w.key(kStreamFamilyNames[family.index()]);
  w.begin_object();
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        // The branch is chosen at compile time because the alternatives have different members.
        // The final else takes whatever is not named above, so a new alternative would land there
        // and must get a branch of its own.
        if constexpr (std::is_same_v<T, ParakeetStreamOptions>) {
          w.key("att_context_right"), write_opt_i32(w, o.att_context_right);
        } else if constexpr (std::is_same_v<T, ParakeetBufferedStreamOptions>) {
          w.key("left_ms"), write_opt_i32(w, o.left_ms);
          w.key("chunk_ms"), write_opt_i32(w, o.chunk_ms);
          w.key("right_ms"), write_opt_i32(w, o.right_ms);
        } else if constexpr (std::is_same_v<T, MoonshineStreamingOptions>) {
          w.key("min_decode_interval_ms"), write_opt_i32(w, o.min_decode_interval_ms);
        } else {
          w.key("num_delay_tokens"), write_opt_i32(w, o.num_delay_tokens);
          w.key("min_decode_interval_ms"), write_opt_i32(w, o.min_decode_interval_ms);
        }
      },
      family);
  w.end_object();
  w.end_object();
}

StreamFamily read_stream_family(JsonReader& r) {
  StreamFamily out;
  // Builds a callback for one slot. The returned lambda captures the reference parameter by
  // reference, which binds to the caller's optional itself, so it stays valid after opt_i32
  // returns for as long as that record lives.
  auto opt_i32 = [](std::optional<int32_t>& slot) {
    return [&slot](JsonReader& r) { slot = read_opt(r, [&] { return r.read_i32(); }); };
  };
  read_tagged(
      r, kStreamFamilyNames, [](size_t) { return false; },
      [&](size_t index) {
        switch (index) {
          case 0: {
            ParakeetStreamOptions o;
            std::vector<Field> f{{"att_context_right", opt_i32(o.att_context_right)}};
            read_record(r, "ParakeetStreamOptions", f, false);
            out = o;
            break;
          }
          case 1: {
            ParakeetBufferedStreamOptions o;
            std::vector<Field> f{
                {"left_ms", opt_i32(o.left_ms)}, {"chunk_ms", opt_i32(o.chunk_ms)}, {"right_ms", opt_i32(o.right_ms)}};
            read_record(r, "ParakeetBufferedStreamOptions", f, false);
            out = o;
            break;
          }
          case 2: {
            MoonshineStreamingOptions o;
            std::vector<Field> f{{"min_decode_interval_ms", opt_i32(o.min_decode_interval_ms)}};
            read_record(r, "MoonshineStreamingOptions", f, false);
            out = o;
            break;
          }
          default: {
            VoxtralRealtimeStreamOptions o;
            std::vector<Field> f{{"num_delay_tokens", opt_i32(o.num_delay_tokens)},
                                 {"min_decode_interval_ms", opt_i32(o.min_decode_interval_ms)}};
            read_record(r, "VoxtralRealtimeStreamOptions", f, false);
            out = o;
          }
        }
      });
  return out;
}

// ---- result records -------------------------------------------------------------------------

void write_caps(JsonWriter& w, const Capabilities& c) {
  w.begin_object();
  w.key("native_sample_rate"), w.i64(c.native_sample_rate);
  w.key("languages"), write_strings(w, c.languages);
  w.key("translate_target_languages"), write_strings(w, c.translate_target_languages);
  w.key("max_timestamp_kind"), write_enum(w, c.max_timestamp_kind, kTimestampNames);
  w.key("supports_language_detect"), w.boolean(c.supports_language_detect);
  w.key("supports_translate"), w.boolean(c.supports_translate);
  w.key("supports_streaming"), w.boolean(c.supports_streaming);
  w.key("supports_spec_decode"), w.boolean(c.supports_spec_decode);
  w.key("max_audio_ms"), w.i64(c.max_audio_ms);
  w.end_object();
}

Capabilities read_caps(JsonReader& r) {
  Capabilities c;
  auto strings = [](std::vector<std::string>& slot) {
    return [&slot](JsonReader& r) { slot = read_list<std::string>(r, [&] { return r.read_string(); }); };
  };
  // All nine rows are required, so an object lacking one fails with "missing field", and a shorter
  // array fails as well. In the object form an unknown key is skipped, so a sender may add fields
  // without breaking this reader.
  std::vector<Field> f{
      {"native_sample_rate", [&](JsonReader& r) { c.native_sample_rate = r.read_i32(); }, true},
      {"languages", strings(c.languages), true},
      {"translate_target_languages", strings(c.translate_target_languages), true},
      {"max_timestamp_kind",
       [&](JsonReader& r) { c.max_timestamp_kind = read_enum<TimestampKind>(r, kTimestampNames); }, true},
      {"supports_language_detect", [&](JsonReader& r) { c.supports_language_detect = r.read_bool(); }, true},
      {"supports_translate", [&](JsonReader& r) { c.supports_translate = r.read_bool(); }, true},
      {"supports_streaming", [&](JsonReader& r) { c.supports_streaming = r.read_bool(); }, true},
      {"supports_spec_decode", [&](JsonReader& r) { c.supports_spec_decode = r.read_bool(); }, true},
      {"max_audio_ms", [&](JsonReader& r) { c.max_audio_ms = r.read_i64(); }, true},
  };
  read_record(r, "Capabilities", f, true);
  return c;
}

void write_loaded(JsonWriter& w, const LoadedInfo& v) {
  w.begin_object();
  w.key("arch"), w.string(v.arch);
  w.key("variant"), w.string(v.variant);
  w.key("backend"), w.string(v.backend);
  w.key("device"), w.string(v.device);
  w.key("on_gpu"), w.boolean(v.on_gpu);
  w.key("capabilities"), write_caps(w, v.capabilities);
  w.key("supports_initial_prompt"), w.boolean(v.supports_initial_prompt);
  w.end_object();
}

LoadedInfo read_loaded(JsonReader& r) {
  LoadedInfo v;
  std::vector<Field> f{
      {"arch", [&](JsonReader& r) { v.arch = r.read_string(); }, true},
      {"variant", [&](JsonReader& r) { v.variant = r.read_string(); }, true},
      {"backend", [&](JsonReader& r) { v.backend = r.read_string(); }, true},
      {"device", [&](JsonReader& r) { v.device = r.read_string(); }, true},
      {"on_gpu", [&](JsonReader& r) { v.on_gpu = r.read_bool(); }, true},
      {"capabilities", [&](JsonReader& r) { v.capabilities = read_caps(r); }, true},
      {"supports_initial_prompt", [&](JsonReader& r) { v.supports_initial_prompt = r.read_bool(); }, true},
  };
  read_record(r, "LoadedInfo", f, true);
  return v;
}

void write_device(JsonWriter& w, const DeviceInfo& d) {
  w.begin_object();
  w.key("name"), w.string(d.name);
  w.key("description"), w.string(d.description);
  w.key("kind"), w.string(d.kind);
  w.key("device_type"), write_enum(w, d.device_type, kDeviceTypeNames);
  w.key("device_id"), w.opt_string(d.device_id);
  w.key("memory_total"), w.u64(d.memory_total);
  w.key("index");
  d.index ? w.u64(*d.index) : w.null();
  w.key("key"), w.string(d.key);
  w.end_object();
}

DeviceInfo read_device(JsonReader& r) {
  DeviceInfo d;
  std::vector<Field> f{
      {"name", [&](JsonReader& r) { d.name = r.read_string(); }, true},
      {"description", [&](JsonReader& r) { d.description = r.read_string(); }, true},
      {"kind", [&](JsonReader& r) { d.kind = r.read_string(); }, true},
      {"device_type", [&](JsonReader& r) { d.device_type = read_enum<DeviceType>(r, kDeviceTypeNames); }, true},
      {"device_id", [&](JsonReader& r) { d.device_id = read_opt(r, [&] { return r.read_string(); }); }},
      {"memory_total", [&](JsonReader& r) { d.memory_total = r.read_u64(); }, true},
      {"index", [&](JsonReader& r) { d.index = read_opt(r, [&] { return r.read_u64(); }); }},
      {"key", [&](JsonReader& r) { d.key = r.read_string(); }, true},
  };
  // An object may omit device_id and index or give them as null. Passing true makes the array form
  // stricter: all eight values must be there, with null standing for an unset device_id or index.
  read_record(r, "DeviceInfo", f, true);
  return d;
}

// A probability: null (the writer's form of a non-finite value) reads as NaN.
float read_probability(JsonReader& r) {
  // Infinity is non-finite too, so it comes back as NaN after a round trip, and code that uses the
  // value must allow for NaN.
  if (r.try_null()) return std::numeric_limits<float>::quiet_NaN();
  return r.read_f32();
}

void write_transcript(JsonWriter& w, const Transcript& t) {
  w.begin_object();
  w.key("text"), w.string(t.text);
  w.key("raw_text"), w.string(t.raw_text);
  w.key("language"), w.opt_string(t.language);
  w.key("timestamp_kind"), write_enum(w, t.timestamp_kind, kTimestampNames);
  w.key("segments");
  w.begin_array();
  for (const auto& s : t.segments) {
    w.begin_object();
    w.key("t0_ms"), w.i64(s.t0_ms);
    w.key("t1_ms"), w.i64(s.t1_ms);
    w.key("first_word"), w.i64(s.first_word);
    w.key("n_words"), w.i64(s.n_words);
    w.key("first_token"), w.i64(s.first_token);
    w.key("n_tokens"), w.i64(s.n_tokens);
    w.key("text"), w.string(s.text);
    w.key("speaker_id"), w.i64(s.speaker_id);
    w.end_object();
  }
  w.end_array();
  w.key("speaker_segments");
  w.begin_array();
  for (const auto& s : t.speaker_segments) {
    w.begin_object();
    w.key("t0_ms"), w.i64(s.t0_ms);
    w.key("t1_ms"), w.i64(s.t1_ms);
    w.key("speaker_id"), w.i64(s.speaker_id);
    // Unlike the timings below, a non-finite p is left to the writer's null, because
    // read_probability accepts null on the other side.
    w.key("p"), w.f32(s.p);
    w.end_object();
  }
  w.end_array();
  w.key("words");
  w.begin_array();
  for (const auto& x : t.words) {
    w.begin_object();
    w.key("t0_ms"), w.i64(x.t0_ms);
    w.key("t1_ms"), w.i64(x.t1_ms);
    w.key("seg_index"), w.i64(x.seg_index);
    w.key("first_token"), w.i64(x.first_token);
    w.key("n_tokens"), w.i64(x.n_tokens);
    w.key("text"), w.string(x.text);
    w.end_object();
  }
  w.end_array();
  w.key("tokens");
  w.begin_array();
  for (const auto& x : t.tokens) {
    w.begin_object();
    w.key("id"), w.i64(x.id);
    w.key("p"), w.f32(x.p);
    w.key("t0_ms"), w.i64(x.t0_ms);
    w.key("t1_ms"), w.i64(x.t1_ms);
    w.key("seg_index"), w.i64(x.seg_index);
    w.key("word_index"), w.i64(x.word_index);
    w.key("text"), w.string(x.text);
    w.end_object();
  }
  w.end_array();
  // Timings are plain numbers to the reader, so a non-finite one is written as 0 rather than
  // null: a good transcript must not turn into a protocol error.
  auto timing = [&](float v) { w.f32(std::isfinite(v) ? v : 0.0f); };
  w.key("timings");
  w.begin_object();
  w.key("load_ms"), timing(t.timings.load_ms);
  w.key("mel_ms"), timing(t.timings.mel_ms);
  w.key("encode_ms"), timing(t.timings.encode_ms);
  w.key("decode_ms"), timing(t.timings.decode_ms);
  w.end_object();
  w.end_object();
}

Transcript read_transcript(JsonReader& r) {
  Transcript t;
  auto i64 = [](int64_t& slot) { return [&slot](JsonReader& r) { slot = r.read_i64(); }; };
  auto i32 = [](int32_t& slot) { return [&slot](JsonReader& r) { slot = r.read_i32(); }; };
  auto str = [](std::string& slot) { return [&slot](JsonReader& r) { slot = r.read_string(); }; };
  std::vector<Field> f{
      {"text", str(t.text)},
      {"raw_text", str(t.raw_text)},
      {"language", [&](JsonReader& r) { t.language = read_opt(r, [&] { return r.read_string(); }); }},
      {"timestamp_kind", [&](JsonReader& r) { t.timestamp_kind = read_enum<TimestampKind>(r, kTimestampNames); }},
      {"segments",
       [&](JsonReader& r) {
         // Each element gets a new Segment and a field table bound to it, so nothing carries over
         // from one element to the next. With one record shared by all elements, an absent field
         // would keep the value of the element before it.
         t.segments = read_list<Segment>(r, [&] {
           Segment s;
           std::vector<Field> sf{{"t0_ms", i64(s.t0_ms)},           {"t1_ms", i64(s.t1_ms)},
                                 {"first_word", i32(s.first_word)}, {"n_words", i32(s.n_words)},
                                 {"first_token", i32(s.first_token)}, {"n_tokens", i32(s.n_tokens)},
                                 {"text", str(s.text)},             {"speaker_id", i32(s.speaker_id)}};
           read_record(r, "Segment", sf, false);
           return s;
         });
       }},
      {"speaker_segments",
       [&](JsonReader& r) {
         t.speaker_segments = read_list<SpeakerSegment>(r, [&] {
           SpeakerSegment s;
           std::vector<Field> sf{{"t0_ms", i64(s.t0_ms)},
                                 {"t1_ms", i64(s.t1_ms)},
                                 {"speaker_id", i32(s.speaker_id)},
                                 {"p", [&](JsonReader& r) { s.p = read_probability(r); }}};
           read_record(r, "SpeakerSegment", sf, false);
           return s;
         });
       }},
      {"words",
       [&](JsonReader& r) {
         t.words = read_list<Word>(r, [&] {
           Word x;
           std::vector<Field> sf{{"t0_ms", i64(x.t0_ms)},         {"t1_ms", i64(x.t1_ms)},
                                 {"seg_index", i32(x.seg_index)}, {"first_token", i32(x.first_token)},
                                 {"n_tokens", i32(x.n_tokens)},   {"text", str(x.text)}};
           read_record(r, "Word", sf, false);
           return x;
         });
       }},
      {"tokens",
       [&](JsonReader& r) {
         t.tokens = read_list<Token>(r, [&] {
           Token x;
           std::vector<Field> sf{{"id", i32(x.id)},
                                 {"p", [&](JsonReader& r) { x.p = read_probability(r); }},
                                 {"t0_ms", i64(x.t0_ms)},
                                 {"t1_ms", i64(x.t1_ms)},
                                 {"seg_index", i32(x.seg_index)},
                                 {"word_index", i32(x.word_index)},
                                 {"text", str(x.text)}};
           read_record(r, "Token", sf, false);
           return x;
         });
       }},
      {"timings",
       [&](JsonReader& r) {
         auto f32 = [](float& slot) { return [&slot](JsonReader& r) { slot = r.read_f32(); }; };
         // The slots are the members of t.timings themselves, so a timing that the object omits
         // keeps its default. read_f32 is called without a test for null, which fits the writer's
         // replacement of non-finite values by 0.
         std::vector<Field> tf{{"load_ms", f32(t.timings.load_ms)},
                               {"mel_ms", f32(t.timings.mel_ms)},
                               {"encode_ms", f32(t.timings.encode_ms)},
                               {"decode_ms", f32(t.timings.decode_ms)}};
         read_record(r, "Timings", tf, false);
       }},
  };
  // No top-level row is required, so {"text":"hi"} is a complete transcript whose lists are empty
  // and whose other fields keep their defaults.
  read_record(r, "Transcript", f, false);
  return t;
}

void write_update(JsonWriter& w, const StreamUpdate& u) {
  w.begin_object();
  w.key("result_changed"), w.boolean(u.result_changed);
  w.key("is_final"), w.boolean(u.is_final);
  w.key("revision"), w.i64(u.revision);
  w.key("input_received_ms"), w.i64(u.input_received_ms);
  w.key("audio_committed_ms"), w.i64(u.audio_committed_ms);
  w.key("buffered_ms"), w.i64(u.buffered_ms);
  w.key("committed_changed"), w.boolean(u.committed_changed);
  w.key("tentative_changed"), w.boolean(u.tentative_changed);
  w.end_object();
}

StreamUpdate read_update(JsonReader& r) {
  StreamUpdate u;
  auto b = [](bool& slot) { return [&slot](JsonReader& r) { slot = r.read_bool(); }; };
  auto i64 = [](int64_t& slot) { return [&slot](JsonReader& r) { slot = r.read_i64(); }; };
  // In the array form the values are taken in this order. A short one such as [true,false] sets
  // result_changed and is_final and leaves the other six at their defaults.
  std::vector<Field> f{{"result_changed", b(u.result_changed)},
                       {"is_final", b(u.is_final)},
                       {"revision", [&](JsonReader& r) { u.revision = r.read_i32(); }},
                       {"input_received_ms", i64(u.input_received_ms)},
                       {"audio_committed_ms", i64(u.audio_committed_ms)},
                       {"buffered_ms", i64(u.buffered_ms)},
                       {"committed_changed", b(u.committed_changed)},
                       {"tentative_changed", b(u.tentative_changed)}};
  read_record(r, "StreamUpdate", f, false);
  return u;
}

void write_text(JsonWriter& w, const StreamText& t) {
  w.begin_object();
  w.key("full"), w.string(t.full);
  w.key("committed"), w.string(t.committed);
  w.key("tentative"), w.string(t.tentative);
  w.end_object();
}

StreamText read_text(JsonReader& r) {
  StreamText t;
  auto str = [](std::string& slot) { return [&slot](JsonReader& r) { slot = r.read_string(); }; };
  std::vector<Field> f{{"full", str(t.full)}, {"committed", str(t.committed)}, {"tentative", str(t.tentative)}};
  read_record(r, "StreamText", f, false);
  return t;
}

}  // namespace

// Reads one record in either of two forms. An object is matched by name, in any key order; an
// array is matched by position, in the order of the table. Callbacks write to the caller's record
// as values arrive, so after a failure it may be partly filled. struct_name is used in error
// messages only.
void read_record(JsonReader& r, std::string_view struct_name, std::span<Field> fields, bool all_in_array) {
  char c = r.peek();
  if (c == '[') {
    r.begin_array();
    // The loop tests the count before it calls next_element, so after the last field the closing
    // bracket is still unread and is dealt with further down. Swapping the two tests would call
    // next_element once too often.
    size_t n = 0;
    while (n < fields.size() && r.next_element()) fields[n++].read(r);
    if (n < fields.size()) {
      // The array closed early (next_element consumed the bracket).
      for (size_t i = n; i < fields.size(); ++i) {
        // With all_in_array set, a short array fails even when the absent fields are optional: one
        // value for a Fed response gives "invalid length 1, expected struct variant Response::Fed
        // with 2 elements". Without it, only an absent required field fails and the rest keep what
        // the caller put there.
        if (all_in_array || fields[i].required)
          r.fail(fmt::format("invalid length {}, expected struct {} with {} elements", n, struct_name, fields.size()));
      }
      return;
    }
    // Every field has been read here, so the next call must meet the closing bracket. An extra
    // element is an error, whereas an unknown key in the object form is ignored.
    if (r.next_element()) r.fail("trailing characters");
    return;
  }
  if (c != '{') r.invalid_type(fmt::format("struct {}", struct_name));
  r.begin_object();
  std::vector<bool> seen(fields.size(), false);
  while (auto key = r.next_key()) {
    size_t i = 0;
    while (i < fields.size() && fields[i].name != *key) ++i;
    if (i == fields.size()) {
      // The value of an unknown key must still be consumed, nested content included, or the next
      // call to next_key would start in the middle of it.
      r.skip_value();
      continue;
    }
    // Tested before the value is read, so a second occurrence cannot overwrite the first. Repeated
    // unknown keys are not noticed, as they have no row to mark.
    if (seen[i]) r.fail(fmt::format("duplicate field `{}`", *key));
    seen[i] = true;
    fields[i].read(r);
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    // The first absent required row in table order is the one reported. An absent optional field
    // is left as the caller initialised it.
    if (!seen[i] && fields[i].required) r.fail(fmt::format("missing field `{}`", fields[i].name));
  }
}

// ---- public writers and readers ---------------------------------------------------------------

void write(JsonWriter& w, const RunOptions& v) {
  w.begin_object();
  w.key("task"), write_enum(w, v.task, kTaskNames);
  w.key("timestamps"), write_enum(w, v.timestamps, kTimestampNames);
  w.key("pnc"), write_enum(w, v.pnc, kTriStateNames);
  w.key("itn"), write_enum(w, v.itn, kTriStateNames);
  w.key("diarize"), write_enum(w, v.diarize, kTriStateNames);
  w.key("language"), w.opt_string(v.language);
  w.key("target_language"), w.opt_string(v.target_language);
  w.key("keep_special_tags"), w.boolean(v.keep_special_tags);
  w.key("spec_k_drafts"), w.i64(v.spec_k_drafts);
  w.key("family");
  // An unset family is null; a set one is a tagged object nested under this key, in the shape
  // {"family":{"Sortformer":{"preset":null}}}.
  v.family ? write_family(w, *v.family) : w.null();
  w.key("vocabulary"), write_strings(w, v.vocabulary);
  w.key("prompt"), w.opt_string(v.prompt);
  w.key("prefix"), w.opt_string(v.prefix);
  w.end_object();
}

RunOptions read_run_options(JsonReader& r) {
  RunOptions v;
  auto tri = [](TriState& slot) { return [&slot](JsonReader& r) { slot = read_enum<TriState>(r, kTriStateNames); }; };
  auto opt_str = [](std::optional<std::string>& slot) {
    return [&slot](JsonReader& r) { slot = read_opt(r, [&] { return r.read_string(); }); };
  };
  // No row is required, so {} yields a default RunOptions. Only the rows that go through read_opt
  // test for null: language, target_language, family, prompt and prefix.
  std::vector<Field> f{
      {"task", [&](JsonReader& r) { v.task = read_enum<Task>(r, kTaskNames); }},
      {"timestamps", [&](JsonReader& r) { v.timestamps = read_enum<TimestampKind>(r, kTimestampNames); }},
      {"pnc", tri(v.pnc)},
      {"itn", tri(v.itn)},
      {"diarize", tri(v.diarize)},
      {"language", opt_str(v.language)},
      {"target_language", opt_str(v.target_language)},
      {"keep_special_tags", [&](JsonReader& r) { v.keep_special_tags = r.read_bool(); }},
      {"spec_k_drafts", [&](JsonReader& r) { v.spec_k_drafts = r.read_i32(); }},
      {"family", [&](JsonReader& r) { v.family = read_opt(r, [&] { return read_run_family(r); }); }},
      {"vocabulary",
       [&](JsonReader& r) { v.vocabulary = read_list<std::string>(r, [&] { return r.read_string(); }); }},
      {"prompt", opt_str(v.prompt)},
      {"prefix", opt_str(v.prefix)},
  };
  read_record(r, "RunOptions", f, false);
  return v;
}

void write(JsonWriter& w, const StreamOptions& v) {
  w.begin_object();
  w.key("commit_policy"), write_enum(w, v.commit_policy, kCommitNames);
  w.key("stable_prefix_agreement_n"), w.u64(v.stable_prefix_agreement_n);
  w.key("family");
  v.family ? write_stream_family(w, *v.family) : w.null();
  w.end_object();
}

StreamOptions read_stream_options(JsonReader& r) {
  StreamOptions v;
  std::vector<Field> f{
      {"commit_policy", [&](JsonReader& r) { v.commit_policy = read_enum<CommitPolicy>(r, kCommitNames); }},
      {"stable_prefix_agreement_n", [&](JsonReader& r) { v.stable_prefix_agreement_n = r.read_u32(); }},
      {"family", [&](JsonReader& r) { v.family = read_opt(r, [&] { return read_stream_family(r); }); }},
  };
  read_record(r, "StreamOptions", f, false);
  return v;
}

void write(JsonWriter& w, const DeviceSelector& v) {
  // Each kind writes only its own member, so a key still set in an Index selector is not sent.
  // Auto is a bare string, and an index of 2 becomes {"Index":2}.
  switch (v.kind) {
    case DeviceSelector::Kind::Auto:
      w.string("Auto");
      return;
    case DeviceSelector::Kind::Key:
      w.begin_object();
      w.key("Key"), w.string(v.key);
      w.end_object();
      return;
    case DeviceSelector::Kind::Index:
      w.begin_object();
      w.key("Index"), w.u64(v.index);
      w.end_object();
      return;
  }
}

DeviceSelector read_device_selector(JsonReader& r) {
  // Auto has no payload, so the callback does not run and this default-constructed value is
  // returned as it is. The reader therefore depends on the default selector meaning Auto.
  DeviceSelector out;
  read_tagged(
      r, kSelectorNames, [](size_t i) { return i == 0; },
      [&](size_t index) {
        if (index == 1) out = DeviceSelector::by_key(r.read_string());
        else out = DeviceSelector::by_index(r.read_u64());
      });
  return out;
}

void write(JsonWriter& w, const Request& v) {
  size_t index = v.index();
  // These two carry no fields and are written as a bare name, the form that read_tagged accepts
  // for a unit variant. A new request without fields has to be added here and to the unit
  // predicate in read_request.
  if (std::holds_alternative<FeedRequest>(v) || std::holds_alternative<StreamResetRequest>(v)) {
    w.string(kRequestNames[index]);
    return;
  }
  w.begin_object();
  w.key(kRequestNames[index]);
  w.begin_object();
  if (const auto* h = std::get_if<HelloRequest>(&v)) {
    w.key("list_devices"), w.boolean(h->list_devices);
  } else if (const auto* l = std::get_if<LoadRequest>(&v)) {
    w.key("path"), w.string(l->path);
    w.key("backend"), write_enum(w, l->backend, kBackendNames);
    w.key("device"), write(w, l->device);
  } else if (const auto* run = std::get_if<RunRequest>(&v)) {
    w.key("options"), write(w, run->options);
  } else if (const auto* sb = std::get_if<StreamBeginRequest>(&v)) {
    w.key("run"), write(w, sb->run);
    w.key("stream"), write(w, sb->stream);
  } else if (const auto* fin = std::get_if<FinalizeRequest>(&v)) {
    w.key("want_language"), w.boolean(fin->want_language);
  }
  w.end_object();
  w.end_object();
}

Request read_request(JsonReader& r) {
  Request out;
  // The index is kept because the payload callback does not run for Feed and StreamReset,
  // whichever form they arrive in; those two are filled in after the call.
  size_t variant = read_tagged(
      r, kRequestNames, [](size_t i) { return i == 4 || i == 6; },
      [&](size_t index) {
        switch (index) {
          case 0: {
            HelloRequest h;
            std::vector<Field> f{{"list_devices", [&](JsonReader& r) { h.list_devices = r.read_bool(); }, true}};
            read_record(r, "variant Request::Hello", f, true);
            out = h;
            break;
          }
          case 1: {
            LoadRequest l;
            std::vector<Field> f{
                {"path", [&](JsonReader& r) { l.path = r.read_string(); }, true},
                {"backend", [&](JsonReader& r) { l.backend = read_enum<WorkerBackend>(r, kBackendNames); }, true},
                {"device", [&](JsonReader& r) { l.device = read_device_selector(r); }, true}};
            read_record(r, "variant Request::Load", f, true);
            out = std::move(l);
            break;
          }
          case 2: {
            RunRequest run;
            std::vector<Field> f{{"options", [&](JsonReader& r) { run.options = read_run_options(r); }, true}};
            read_record(r, "variant Request::Run", f, true);
            out = std::move(run);
            break;
          }
          case 3: {
            StreamBeginRequest sb;
            // Both records must be present, though each may be empty:
            // {"StreamBegin":{"run":{},"stream":{}}} asks for the defaults throughout.
            std::vector<Field> f{{"run", [&](JsonReader& r) { sb.run = read_run_options(r); }, true},
                                 {"stream", [&](JsonReader& r) { sb.stream = read_stream_options(r); }, true}};
            read_record(r, "variant Request::StreamBegin", f, true);
            out = std::move(sb);
            break;
          }
          // Only index 5 gets here: 4 and 6 are unit variants, for which read_tagged does not call
          // this function. A new request with a payload needs a case of its own, or it would be
          // read as Finalize.
          default: {
            FinalizeRequest fin;
            std::vector<Field> f{{"want_language", [&](JsonReader& r) { fin.want_language = r.read_bool(); }, true}};
            read_record(r, "variant Request::Finalize", f, true);
            out = fin;
          }
        }
      });
  // Until here out still holds the variant's first alternative, a default HelloRequest. Without
  // these assignments a Feed would be returned as a Hello.
  if (variant == 4) out = FeedRequest{};
  if (variant == 6) out = StreamResetRequest{};
  return out;
}

void write(JsonWriter& w, const Response& v) {
  // Ok leaves early with a bare name, before the object is opened, so the visitor below has no
  // branch for it.
  if (std::holds_alternative<OkResponse>(v)) {
    w.string("Ok");
    return;
  }
  w.begin_object();
  // The key is written before the visit, so each branch must write exactly one value after it.
  w.key(kResponseNames[v.index()]);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, HelloResponse>) {
          w.begin_object();
          w.key("devices");
          // Null and [] are different answers: null means that no list is given, [] a list without
          // devices. read_response keeps them apart through the optional.
          if (x.devices) {
            w.begin_array();
            for (const auto& d : *x.devices) write_device(w, d);
            w.end_array();
          } else {
            w.null();
          }
          w.end_object();
        } else if constexpr (std::is_same_v<T, LoadedResponse>) {
          // Loaded and Transcript carry the record directly as their value, with no field name in
          // between, unlike Fed and Finalized, whose object names update and text.
          write_loaded(w, x.info);
        } else if constexpr (std::is_same_v<T, TranscriptResponse>) {
          write_transcript(w, x.transcript);
        } else if constexpr (std::is_same_v<T, FedResponse>) {
          w.begin_object();
          w.key("update"), write_update(w, x.update);
          w.key("text");
          x.text ? write_text(w, *x.text) : w.null();
          w.end_object();
        } else if constexpr (std::is_same_v<T, FinalizedResponse>) {
          w.begin_object();
          w.key("update"), write_update(w, x.update);
          w.key("text"), write_text(w, x.text);
          w.key("language"), w.opt_string(x.language);
          w.end_object();
        } else if constexpr (std::is_same_v<T, ErrorResponse>) {
          w.string(x.message);
        }
      },
      v);
  w.end_object();
}

Response read_response(JsonReader& r) {
  // Starts as Ok because that variant triggers no payload callback, so "Ok" and {"Ok":null} both
  // return this value untouched. The other variants replace it in the callback.
  Response out = OkResponse{};
  size_t index = read_tagged(
      r, kResponseNames, [](size_t i) { return i == 5; },
      [&](size_t index) {
        switch (index) {
          case 0: {
            HelloResponse h;
            std::vector<Field> f{{"devices", [&](JsonReader& r) {
                                    h.devices = read_opt(r, [&] { return read_list<DeviceInfo>(r, [&] { return read_device(r); }); });
                                  }}};
            // The devices row is not required, so {"Hello":{}} reads as no list given, yet
            // {"Hello":[]} fails because the flag demands a value for each row in the array form.
            read_record(r, "variant Response::Hello", f, true);
            out = std::move(h);
            break;
          }
          case 1: out = LoadedResponse{read_loaded(r)}; break;
          case 2: out = TranscriptResponse{read_transcript(r)}; break;
          case 3: {
            FedResponse fed;
            std::vector<Field> f{{"update", [&](JsonReader& r) { fed.update = read_update(r); }, true},
                                 {"text", [&](JsonReader& r) { fed.text = read_opt(r, [&] { return read_text(r); }); }}};
            read_record(r, "variant Response::Fed", f, true);
            out = std::move(fed);
            break;
          }
          case 4: {
            FinalizedResponse fin;
            std::vector<Field> f{
                {"update", [&](JsonReader& r) { fin.update = read_update(r); }, true},
                {"text", [&](JsonReader& r) { fin.text = read_text(r); }, true},
                {"language", [&](JsonReader& r) { fin.language = read_opt(r, [&] { return r.read_string(); }); }}};
            // Only language may be left out of the object. The array form needs three values, with
            // null in the last place for an unset language.
            read_record(r, "variant Response::Finalized", f, true);
            out = std::move(fin);
            break;
          }
          default: out = ErrorResponse{r.read_string()};
        }
      });
  (void)index;
  return out;
}

}  // namespace velto::engine_supervisor::wire
