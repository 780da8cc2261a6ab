#include "managers/transcription/onnx_engines.h"

#include <mutex>
#include <variant>

#include "onnx_pipelines/engine/active_engine.h"

namespace velto::transcription {

settings::OrtAcceleratorSetting current_ort_accelerator();

namespace {

namespace oe = orvane::onnx::engine;

// One loaded family model; the manager serialises its runs.
class OnnxFamilyEngine final : public InProcessEngine {
 public:
  OnnxFamilyEngine(EngineType family, oe::ActiveEngine engine) : family_(family), engine_(std::move(engine)) {}
  EngineType family() const override { return family_; }
  Result<std::string> run(std::span<const float> samples, const InProcessRequest& request) override {
    std::vector<float> recording(samples.begin(), samples.end());
    auto out = std::visit([&](auto& model) { return transcribe_with(model, recording, request); }, engine_);
    if (!out) return out.error().to_error();
    return std::move(out.value().text);
  }

 private:
  // The parakeet pipeline puts its quarter second of silence in front of the samples itself;
  // adding a second one here would shift every frame the model hears.
  static orvane::PipelineResult<orvane::OnnxTranscription> transcribe_with(
      orvane::onnx::parakeet::ParakeetOnnxModel& model, const std::vector<float>& recording, const InProcessRequest&) {
    return orvane::onnx::parakeet::transcribe(model, recording);
  }
  static orvane::PipelineResult<orvane::OnnxTranscription> transcribe_with(
      orvane::onnx::gigaam::GigaAmOnnxModel& model, const std::vector<float>& recording, const InProcessRequest&) {
    return orvane::onnx::gigaam::transcribe(model, recording);
  }
  // The pipeline derives its decode budget from the recording's length itself.
  static orvane::PipelineResult<orvane::OnnxTranscription> transcribe_with(
      orvane::onnx::moonshine::model::MoonshineOnnxModel& model, const std::vector<float>& recording,
      const InProcessRequest&) {
    return orvane::onnx::moonshine::model::transcribe(model, recording);
  }
  // The pipeline feeds the recording to its frontend in 80 ms chunks and budgets its tokens itself.
  static orvane::PipelineResult<orvane::OnnxTranscription> transcribe_with(
      orvane::onnx::moonshine::streaming::MoonshineStreamingModel& model, const std::vector<float>& recording,
      const InProcessRequest&) {
    return orvane::onnx::moonshine::streaming::transcribe(model, recording);
  }
  // No language means English to the pipeline; translation follows the user's switch as is.
  static orvane::PipelineResult<orvane::OnnxTranscription> transcribe_with(orvane::onnx::canary::CanaryOnnxModel& model,
                                                                           const std::vector<float>& recording,
                                                                           const InProcessRequest& request) {
    return orvane::onnx::canary::transcribe(model, recording, {request.language, request.translate});
  }
  // Cohere models of this form cannot translate, so translation is never asked of them.
  static orvane::PipelineResult<orvane::OnnxTranscription> transcribe_with(orvane::onnx::cohere::CohereOnnxModel& model,
                                                                           const std::vector<float>& recording,
                                                                           const InProcessRequest& request) {
    return orvane::onnx::cohere::transcribe(model, recording, {request.language, false});
  }
  // The manager has already reduced the language to one the family knows ("auto" otherwise);
  // inverse text normalisation is always asked for.
  static orvane::PipelineResult<orvane::OnnxTranscription> transcribe_with(
      orvane::onnx::sense_voice::SenseVoiceOnnxModel& model, const std::vector<float>& recording,
      const InProcessRequest& request) {
    return orvane::onnx::sense_voice::transcribe(model, recording, request.language.value_or("auto"), true);
  }

  EngineType family_;
  oe::ActiveEngine engine_;
};

}  // namespace

EngineBuilder onnx_engine_builder() {
  return [](const std::string& model_id, EngineType type,
            const std::filesystem::path& folder) -> Result<std::shared_ptr<InProcessEngine>> {
    oe::apply_accelerator_setting(static_cast<uint8_t>(current_ort_accelerator()));
    auto family = static_cast<oe::OnnxEngineType>(static_cast<int>(type) - 1);
    auto built = oe::build_active_engine(family, folder);
    if (!built) return make_error(built.error().code(), oe::load_failure_text(family, model_id, built.error()));
    return std::shared_ptr<InProcessEngine>(std::make_shared<OnnxFamilyEngine>(type, std::move(built.value())));
  };
}

}  // namespace velto::transcription
