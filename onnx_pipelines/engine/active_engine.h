#pragma once
// In-process construction of an ONNX family's model for the transcription manager. The manager
// calls build_active_engine on its loading thread (holding none of its locks), stores the result
// in its engine slot, and reports a failure with load_failure_error.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "onnx_pipelines/canary/canary.h"
#include "onnx_pipelines/cohere/cohere.h"
#include "onnx_pipelines/gigaam/gigaam.h"
#include "onnx_pipelines/moonshine/moonshine.h"
#include "onnx_pipelines/moonshine_streaming/moonshine_streaming.h"
#include "onnx_pipelines/parakeet/parakeet.h"
#include "onnx_pipelines/sense_voice/sense_voice.h"
#include "onnx_pipelines/session/pipeline_error.h"

namespace orvane::onnx::engine {

// The seven ONNX families, in the order of the model catalogue's engine types after the native
// engine's value (so catalogue value n maps to OnnxEngineType n - 1).
enum class OnnxEngineType : uint8_t { Parakeet, Moonshine, MoonshineStreaming, SenseVoice, GigaAM, Canary, Cohere };

// A loaded model of one family; it owns its sessions and vocabulary.
using ActiveEngine = std::variant<parakeet::ParakeetOnnxModel, gigaam::GigaAmOnnxModel,
                                  sense_voice::SenseVoiceOnnxModel, moonshine::model::MoonshineOnnxModel,
                                  moonshine::streaming::MoonshineStreamingModel, canary::CanaryOnnxModel,
                                  cohere::CohereOnnxModel>;

// The manager's side of a failed load: sends "loading_failed" for the model (unless the manager
// is quiet). Implemented by the transcription manager; a recording double serves the tests.
class LoadFailureSink {
 public:
  virtual ~LoadFailureSink() = default;
  virtual void emit_loading_failed(const std::string& model_id, const std::string& failure_text) = 0;
};

// Builds the family's model from the model folder. On failure nothing built is kept.
PipelineResult<ActiveEngine> build_active_engine(OnnxEngineType type, const std::filesystem::path& model_folder);

// "Failed to load parakeet model <id>: <error text>" (the family's own wording).
std::string load_failure_text(OnnxEngineType type, const std::string& model_id, const PipelineError& error);

// Formats the failure text, sends it through the sink and returns it as the load's error.
std::string load_failure_error(const std::string& model_id, LoadFailureSink& sink, OnnxEngineType type,
                               const PipelineError& error);

// Copies the `ort_accelerator` setting (auto, cpu, cuda, directml, rocm as 0..4) into the
// pipelines' accelerator choice; the manager calls it at start-up and before each load.
void apply_accelerator_setting(uint8_t setting_index);

}  // namespace orvane::onnx::engine
