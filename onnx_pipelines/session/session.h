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

// The process-wide runtime environment, created on first use and kept for the process; every
// session of the process, the voice gate's included, is made in it. The runtime's telemetry is
// off in any process this is linked into: it neither writes nor sends anything of its own.
Ort::Env& ort_env();

// folder/"{name}.onnx" for None (no disk access); for Fp16/Int8 folder/"{name}.{infix}.onnx"
// when that exists, else folder/"{name}.onnx" with a logged warning.
std::filesystem::path resolve_model_path(const std::filesystem::path& folder, const std::string& name,
                                         ModelQuantization quantization);

// The first existing file among folder/first, folder/second, folder/onnx/first,
// folder/onnx/second; ModelNotFound(folder/default_name) when none exists.
PipelineResult<std::filesystem::path> find_model_file(const std::filesystem::path& folder, const std::string& first,
                                                      const std::string& second, const std::string& default_name);

// ModelNotFound with the path unless it names an existing regular file.
PipelineStatus require_file(const std::filesystem::path& path);

// Builds a CPU session for the graph file. Errors are Inference errors carrying the runtime's
// message ("File at `<path>` does not exist" for a missing file). An intra-op thread count of
// 0 or none leaves the runtime's default.
PipelineResult<std::unique_ptr<Ort::Session>> create_session(const std::filesystem::path& path,
                                                             std::optional<int> intra_threads = std::nullopt);

// Declared input names, in declaration order.
std::vector<std::string> session_input_names(const Ort::Session& session);
std::vector<std::string> session_output_names(const Ort::Session& session);

// A vocabulary of `entries` ids must name every score of the decoder's `output`, whose last
// extent the model fixes (one it leaves open, or a missing output, is not checked): a shorter
// one (a file cut short) would turn the ids past its end into nothing. A Config error
// "Vocabulary has 5000 tokens but the decoder scores 16384" otherwise.
PipelineStatus check_vocabulary_covers(const Ort::Session& decoder, const std::string& output, size_t entries);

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
PipelineResult<int64_t> parse_i64(const std::string& text);
PipelineResult<std::vector<float>> parse_f32_list(const std::string& text);

// The outputs of one run, with the names they were fetched under.
struct RunOutputs {
  std::vector<std::string> names;
  std::vector<Ort::Value> values;

  // The output of that name, or null.
  Ort::Value* find(const std::string& name);
};

// Runs the session on the named inputs and fetches `output_names` (all declared outputs when
// null). Runtime failures throw Ort::Exception; callers turn them into Inference errors.
RunOutputs run(Ort::Session& session, const std::vector<const char*>& input_names, std::vector<Ort::Value>& inputs,
               const std::vector<std::string>* output_names = nullptr);

// Time this thread has spent inside ONNX Runtime's Run, and how many runs, since it started: a
// benchmark subtracts it from its wall time to show a pipeline's own share of a decode step.
struct RunTally {
  int64_t ns = 0;
  int64_t runs = 0;
};
RunTally run_tally();

// As run, with inputs the caller keeps owning: a cache handed from one step's outputs to the
// next step's inputs is passed as it is, never copied.
RunOutputs run_borrowed(Ort::Session& session, const std::vector<const char*>& input_names,
                        const std::vector<const OrtValue*>& inputs, const std::vector<std::string>& output_names);

// A session's inputs and outputs bound by name, for decoders that run one graph many times: an
// output bound to a buffer the caller keeps is written there in place, so caches can go back and
// forth between two buffers the decoder owns instead of being allocated and freed every step.
// Binding a name again replaces what it was bound to; bound values must outlive the runs. One
// run at a time.
class Binding {
 public:
  explicit Binding(Ort::Session& session);

  void input(const std::string& name, const Ort::Value& value);
  // Written in place; a run whose output does not fit the buffer's shape fails.
  void output(const std::string& name, Ort::Value& buffer);
  // Allocated by the runtime on the CPU at each run.
  void output(const std::string& name);
  // Unbinds everything, releasing the bound values.
  void clear();

  // Runs on what is bound, counted in `run_tally`; runtime failures throw Ort::Exception. The
  // outputs come by their bound names; a buffer-bound output refers to that buffer.
  RunOutputs run();

 private:
  Ort::Session* session_;
  Ort::IoBinding binding_;
  Ort::MemoryInfo cpu_;
};

// A float tensor of zeros that costs no memory and never needs refilling: pages mapped read-only
// from the kernel's zero page. Only for inputs, which the runtime reads and never writes. Not
// copyable; movable.
class ZeroTensor {
 public:
  // An Inference error when the mapping fails.
  static PipelineResult<ZeroTensor> create(const std::vector<int64_t>& shape);

  ZeroTensor(ZeroTensor&& other) noexcept;
  ZeroTensor& operator=(ZeroTensor&& other) noexcept;
  ZeroTensor(const ZeroTensor&) = delete;
  ZeroTensor& operator=(const ZeroTensor&) = delete;
  ~ZeroTensor();

  const Ort::Value& value() const { return value_; }

 private:
  ZeroTensor() = default;
  void* pages_ = nullptr;
  size_t bytes_ = 0;
  Ort::Value value_{nullptr};
};

// The named output as a tensor of the given element type; an Inference error naming the output
// when it is missing, not a tensor or of another type.
PipelineResult<Ort::Value*> require_output(RunOutputs& outputs, const std::string& name,
                                           ONNXTensorElementDataType type);

// Refuses an output whose element count differs from what the reader is about to take from it,
// so a graph that returns less than its configuration promises is never read past its end.
PipelineStatus check_element_count(const Ort::Value& value, const std::string& name, size_t expected);

// A float32 output of rank 3 viewed in place: data[(i * d1 + j) * d2 + k]. Another rank or type
// is an Inference error naming the output.
struct FloatView3 {
  const float* data = nullptr;
  size_t d0 = 0, d1 = 0, d2 = 0;
};
PipelineResult<FloatView3> float_view3(const Ort::Value& value, const std::string& name);

// The scores at the last position of a float32 output shaped [batch, positions, scores...]
// (batch row 0), as autoregressive decoders read their logits. Fewer than three dimensions,
// another element type, or no position or score to read is an Inference error naming the output.
struct ScoreRow {
  const float* data = nullptr;
  size_t size = 0;
};
PipelineResult<ScoreRow> last_position_scores(const Ort::Value& value, const std::string& name);

// "tensor<float>[1,-1]"-style description of a declared value, for logs.
std::string describe_type(const Ort::TypeInfo& info);

}  // namespace orvane::onnx::session
