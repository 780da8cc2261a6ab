#pragma once
// The one place where ONNX Runtime sessions are built, the choice of a graph file by
// quantisation, and the readers of a model's custom metadata.

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "onnx_pipelines/session/pipeline_error.h"

namespace orvane::onnx::session {

enum class ModelQuantization { None, Fp16, Int8 };


// The process-wide runtime environment, created on first use and kept for the process.
Ort::Env& ort_env();

// folder/"{name}.onnx" for None (no disk access); for Fp16/Int8 folder/"{name}.{infix}.onnx"
// when that exists, else folder/"{name}.onnx" with a logged warning.
std::filesystem::path resolve_model_path(const std::filesystem::path& folder, const std::string& name,
                                         ModelQuantization quantization);

// The first existing file among folder/first, folder/second, folder/onnx/first,
// folder/onnx/second; ModelNotFound(folder/default_name) when none exists.
PipelineResult<std::filesystem::path> find_model_file(const std::filesystem::path& folder, const std::string& first,
                                                      const std::string& second, const std::string& default_name);

// Builds a CPU session for the graph file. Errors are Inference errors carrying the runtime's
// message ("File at `<path>` does not exist" for a missing file). An intra-op thread count of
// 0 or none leaves the runtime's default.
PipelineResult<std::unique_ptr<Ort::Session>> create_session(const std::filesystem::path& path,
                                                             std::optional<int> intra_threads = std::nullopt);

// Declared input names, in declaration order.
std::vector<std::string> session_input_names(const Ort::Session& session);
std::vector<std::string> session_output_names(const Ort::Session& session);

// A custom metadata value; absent for a missing, empty or non-UTF-8 value. A failure to read
// the metadata at all is an Inference error with the runtime's message.
PipelineResult<std::optional<std::string>> metadata_string(const Ort::Session& session, const std::string& key);

// The value as a 32-bit decimal integer; the default when absent. Config errors name the key.
PipelineResult<std::optional<int32_t>> metadata_parse(const Ort::Session& session, const std::string& key,
                                                      std::optional<int32_t> default_value);

// The value as a comma-separated list of floats (pieces trimmed); absent stays absent.
PipelineResult<std::optional<std::vector<float>>> metadata_f32_list(const Ort::Session& session,
                                                                    const std::string& key);

// Pure parsers behind the metadata readers; the error is the parser's message.
PipelineResult<int32_t> parse_i32(const std::string& text);
PipelineResult<std::vector<float>> parse_f32_list(const std::string& text);

// "tensor<float>[1,-1]"-style description of a declared value, for logs.
std::string describe_type(const Ort::TypeInfo& info);

}  // namespace orvane::onnx::session
