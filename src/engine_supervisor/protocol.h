#pragma once
// The messages between the application and its speech-engine worker: requests with their run and
// stream options, responses with their result records, and the frames that carry them.
//
// A frame is [u32 JSON length][JSON][u32 PCM length][PCM f32 samples], little-endian, each
// section at most 2^30 bytes. JSON is compact, every field written in declaration order, absent
// optionals as null. All functions here are stateless and may run on any thread.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velto::engine_supervisor {

// Bytes in one frame section, at most.
inline constexpr uint64_t kSectionLimit = uint64_t{1} << 30;

// ---- Run and stream options -------------------------------------------------------------------

enum class Task : uint8_t { Transcribe, Translate, Instruct };
enum class TimestampKind : uint8_t { None, Auto, Segment, Word, Token };
enum class TriState : uint8_t { Default, Off, On };
enum class SortformerPreset : uint8_t { Default, VeryHighLatency, HighLatency, LowLatency };
enum class CommitPolicy : uint8_t { Auto, OnFinalize, StablePrefix };

// Decoding controls of the whisper family; an absent field keeps the engine's default.
struct WhisperRunOptions {
  std::optional<std::string> initial_prompt;
  std::optional<bool> condition_on_prev_tokens;
  std::optional<float> temperature;
  std::optional<float> temperature_inc;
  std::optional<float> compression_ratio_thold;
  std::optional<float> logprob_thold;
  std::optional<float> no_speech_thold;
  std::optional<int32_t> max_prev_context_tokens;
  std::optional<uint32_t> seed;
  std::optional<float> max_initial_timestamp;
  bool operator==(const WhisperRunOptions&) const = default;
};

struct SortformerStreamOptions {
  std::optional<SortformerPreset> preset;
  bool operator==(const SortformerStreamOptions&) const = default;
};

// Variant order is the wire's: Whisper 0, Sortformer 1.
using RunFamily = std::variant<WhisperRunOptions, SortformerStreamOptions>;

struct RunOptions {
  Task task = Task::Transcribe;
  TimestampKind timestamps = TimestampKind::Auto;
  TriState pnc = TriState::Default;
  TriState itn = TriState::Default;
  TriState diarize = TriState::Default;
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  bool keep_special_tags = false;
  int32_t spec_k_drafts = -1;
  std::optional<RunFamily> family;
  std::vector<std::string> vocabulary;
  std::optional<std::string> prompt;
  std::optional<std::string> prefix;
  bool operator==(const RunOptions&) const = default;
};

// Every field absent reaches the engine as -1: the model's own value.
struct ParakeetStreamOptions {
  std::optional<int32_t> att_context_right;
  bool operator==(const ParakeetStreamOptions&) const = default;
};
struct ParakeetBufferedStreamOptions {
  std::optional<int32_t> left_ms, chunk_ms, right_ms;
  bool operator==(const ParakeetBufferedStreamOptions&) const = default;
};
struct MoonshineStreamingOptions {
  std::optional<int32_t> min_decode_interval_ms;
  bool operator==(const MoonshineStreamingOptions&) const = default;
};
struct VoxtralRealtimeStreamOptions {
  std::optional<int32_t> num_delay_tokens, min_decode_interval_ms;
  bool operator==(const VoxtralRealtimeStreamOptions&) const = default;
};

using StreamFamily = std::variant<ParakeetStreamOptions, ParakeetBufferedStreamOptions, MoonshineStreamingOptions,
                                  VoxtralRealtimeStreamOptions>;

struct StreamOptions {
  CommitPolicy commit_policy = CommitPolicy::Auto;
  uint32_t stable_prefix_agreement_n = 0;
  std::optional<StreamFamily> family;
  bool operator==(const StreamOptions&) const = default;
};

// ---- Requests ---------------------------------------------------------------------------------

enum class WorkerBackend : uint8_t { Auto, Cpu, CpuAccel, Metal, Vulkan, Cuda, Rocm };

struct DeviceSelector {
  enum class Kind : uint8_t { Auto, Key, Index } kind = Kind::Auto;
  std::string key;     // Kind::Key
  uint64_t index = 0;  // Kind::Index
  static DeviceSelector automatic() { return {}; }
  static DeviceSelector by_key(std::string k) { return {Kind::Key, std::move(k), 0}; }
  static DeviceSelector by_index(uint64_t i) { return {Kind::Index, {}, i}; }
  bool operator==(const DeviceSelector&) const = default;
};

struct HelloRequest {
  bool list_devices = false;
  bool operator==(const HelloRequest&) const = default;
};
struct LoadRequest {
  std::string path;  // must be UTF-8 to travel
  WorkerBackend backend = WorkerBackend::Auto;
  DeviceSelector device;
  bool operator==(const LoadRequest&) const = default;
};
struct RunRequest {
  RunOptions options;
  bool operator==(const RunRequest&) const = default;
};
struct StreamBeginRequest {
  RunOptions run;
  StreamOptions stream;
  bool operator==(const StreamBeginRequest&) const = default;
};
struct FeedRequest {
  bool operator==(const FeedRequest&) const = default;
};
struct FinalizeRequest {
  bool want_language = false;
  bool operator==(const FinalizeRequest&) const = default;
};
struct StreamResetRequest {
  bool operator==(const StreamResetRequest&) const = default;
};

// Variant index is the wire's variant order.
using Request = std::variant<HelloRequest, LoadRequest, RunRequest, StreamBeginRequest, FeedRequest, FinalizeRequest,
                             StreamResetRequest>;

// "hello", "model load", "transcription", "stream begin", "stream feed", "stream finalize",
// "stream reset".
const char* request_op_name(const Request& request);

// ---- Responses --------------------------------------------------------------------------------

enum class DeviceType : uint8_t { Cpu, Gpu, Igpu, Accel, Unknown };

struct Capabilities {
  int32_t native_sample_rate = 0;
  std::vector<std::string> languages;
  std::vector<std::string> translate_target_languages;
  TimestampKind max_timestamp_kind = TimestampKind::None;
  bool supports_language_detect = false;
  bool supports_translate = false;
  bool supports_streaming = false;
  bool supports_spec_decode = false;
  int64_t max_audio_ms = 0;
  bool operator==(const Capabilities&) const = default;
};

struct LoadedInfo {
  std::string arch;
  std::string variant;
  std::string backend;
  std::string device;
  bool on_gpu = false;
  Capabilities capabilities;
  bool supports_initial_prompt = false;
  bool operator==(const LoadedInfo&) const = default;
};

struct DeviceInfo {
  std::string name;
  std::string description;
  std::string kind;
  DeviceType device_type = DeviceType::Unknown;
  std::optional<std::string> device_id;
  uint64_t memory_total = 0;
  std::optional<uint64_t> index;
  std::string key;
  bool operator==(const DeviceInfo&) const = default;
};

// The compact JSON array [kind, "id", id] or [kind, "name", name] naming a device across
// processes.
std::string device_key(const std::string& kind, const std::optional<std::string>& device_id, const std::string& name);

struct Segment {
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t first_word = 0, n_words = 0, first_token = 0, n_tokens = 0;
  std::string text;
  int32_t speaker_id = 0;
  bool operator==(const Segment&) const = default;
};

struct SpeakerSegment {
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t speaker_id = 0;
  float p = std::numeric_limits<float>::quiet_NaN();
};

struct Word {
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t seg_index = 0, first_token = 0, n_tokens = 0;
  std::string text;
  bool operator==(const Word&) const = default;
};

struct Token {
  int32_t id = 0;
  float p = std::numeric_limits<float>::quiet_NaN();
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t seg_index = 0, word_index = 0;
  std::string text;
};

struct Timings {
  float load_ms = 0, mel_ms = 0, encode_ms = 0, decode_ms = 0;
  bool operator==(const Timings&) const = default;
};

struct Transcript {
  std::string text;
  std::string raw_text;
  std::optional<std::string> language;
  TimestampKind timestamp_kind = TimestampKind::Auto;
  std::vector<Segment> segments;
  std::vector<SpeakerSegment> speaker_segments;
  std::vector<Word> words;
  std::vector<Token> tokens;
  Timings timings;
};

struct StreamUpdate {
  bool result_changed = false;
  bool is_final = false;
  int32_t revision = 0;
  int64_t input_received_ms = 0, audio_committed_ms = 0, buffered_ms = 0;
  bool committed_changed = false;
  bool tentative_changed = false;
  bool operator==(const StreamUpdate&) const = default;
};

struct StreamText {
  std::string full, committed, tentative;
  bool operator==(const StreamText&) const = default;
};

struct HelloResponse {
  std::optional<std::vector<DeviceInfo>> devices;
};
struct LoadedResponse {
  LoadedInfo info;
};
struct TranscriptResponse {
  Transcript transcript;
};
struct FedResponse {
  StreamUpdate update;
  std::optional<StreamText> text;
};
struct FinalizedResponse {
  StreamUpdate update;
  StreamText text;
  std::optional<std::string> language;
};
struct OkResponse {};
struct ErrorResponse {
  std::string message;
};

using Response = std::variant<HelloResponse, LoadedResponse, TranscriptResponse, FedResponse, FinalizedResponse,
                              OkResponse, ErrorResponse>;

// The response as the logs show an unexpected one: `Hello { devices: None }`, `Ok`,
// `Error("text")`.
std::string debug_render(const Response& response);

// Names of the enumerations as they travel.
const char* name_of(Task v);
const char* name_of(TimestampKind v);
const char* name_of(TriState v);
const char* name_of(SortformerPreset v);
const char* name_of(CommitPolicy v);
const char* name_of(WorkerBackend v);
const char* name_of(DeviceType v);

}  // namespace velto::engine_supervisor
