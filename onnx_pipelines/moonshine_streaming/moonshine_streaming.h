#pragma once
// Streaming Moonshine pipeline: five graphs (a frontend that carries its sample and convolution
// state from chunk to chunk, an encoder, an adapter to decoder memory, a cross key/value graph
// and a decoder step over an explicit self-attention cache). The whole recording is fed in
// 80 ms chunks, then encoded, adapted and decoded once. A model is used by one thread at a
// time; the caller serialises calls, and all per-recording state lives inside one call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "onnx_pipelines/session/pipeline_error.h"

namespace Ort {
struct Session;
}

namespace orvane::onnx::moonshine::streaming {

// Which files of a component are tried; the application always loads Full.
enum class ComponentPrecision { Full, Fp16, Int8, Int4 };

// "streaming_config.json": every key an unsigned integer, 0 when missing or not one.
struct StreamingConfig {
  uint32_t max_seq_len = 0;  // 0: kDefaultMaxSeqLen
  uint32_t encoder_dim = 0;
  uint32_t decoder_dim = 0;
  uint32_t depth = 0;
  uint32_t nheads = 0;
  uint32_t head_dim = 0;
  uint32_t vocab_size = 0;
  uint32_t bos_id = 0;
  uint32_t eos_id = 0;
  uint32_t frame_len = 0;
  uint32_t total_lookahead = 0;
  uint32_t d_model_frontend = 0;
  uint32_t c1 = 0;
  uint32_t c2 = 0;
};

inline constexpr uint32_t kDefaultMaxSeqLen = 448;
inline constexpr size_t kChunkSamples = 1280;
inline constexpr size_t kSampleBufferLen = 79;

// Parses the JSON text; a malformed document is an Other error carrying the parser's text, a
// zero depth, decoder width or vocabulary size a Config error.
PipelineResult<StreamingConfig> parse_streaming_config(std::string_view json);

// The file names tried for a component, in order.
std::vector<std::string> component_candidates(const std::string& name, ComponentPrecision precision);

// Opens the first candidate that exists; ModelNotFound naming the first candidate when none
// does. A thread count is applied only when above 0.
PipelineResult<std::unique_ptr<Ort::Session>> load_component(const std::filesystem::path& folder,
                                                             const std::string& name, ComponentPrecision precision,
                                                             std::optional<int> intra_threads = std::nullopt);

// "tokenizer.bin": length-prefixed byte strings (one length byte below 128, else two bytes:
// first − 128 + 128 × second); the index is the id. Stops at a record that runs past the end.
std::vector<std::string> parse_token_table(std::string_view bytes);

struct MoonshineStreamingModel {
  std::unique_ptr<Ort::Session> frontend;
  std::unique_ptr<Ort::Session> encoder;
  std::unique_ptr<Ort::Session> adapter;
  std::unique_ptr<Ort::Session> cross_kv;
  std::unique_ptr<Ort::Session> decoder_kv;
  StreamingConfig config;
  std::vector<std::string> tokens;  // raw bytes per id

  MoonshineStreamingModel();
  ~MoonshineStreamingModel();
  MoonshineStreamingModel(MoonshineStreamingModel&&) noexcept;
  MoonshineStreamingModel& operator=(MoonshineStreamingModel&&) noexcept;
};

// Nothing is kept when it fails.
PipelineResult<MoonshineStreamingModel> load(const std::filesystem::path& folder,
                                             ComponentPrecision precision = ComponentPrecision::Full);

// ceil(seconds × 6.5) in 32-bit float, capped at max_seq_len (448 when 0).
size_t token_budget(const StreamingConfig& config, size_t samples);

// The generated ids, without the start and end ids.
PipelineResult<std::vector<int64_t>> generate(MoonshineStreamingModel& model, const std::vector<float>& samples);

// The bytes of the ids' tokens (tokens like "<s>" of three or more bytes skipped), decoded as
// UTF-8 with replacement, "▁" as spaces, trimmed.
std::string tokens_to_text(const std::vector<std::string>& tokens, const std::vector<int64_t>& ids);

// 16 kHz mono samples -> text, no segments.
PipelineResult<OnnxTranscription> transcribe(MoonshineStreamingModel& model, const std::vector<float>& samples);

}  // namespace orvane::onnx::moonshine::streaming
