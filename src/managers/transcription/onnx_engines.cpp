#include "managers/transcription/onnx_engines.h"

#include <mutex>

#include "onnx_pipelines/engine/active_engine.h"

namespace velto::transcription {

settings::OrtAcceleratorSetting current_ort_accelerator();

namespace {

namespace oe = orvane::onnx::engine;

class ParakeetEngine final : public InProcessEngine {
 public:
  explicit ParakeetEngine(oe::ActiveEngine engine) : engine_(std::move(engine)) {}
  EngineType family() const override { return EngineType::Parakeet; }
  // The pipeline puts its quarter second of silence in front of the samples itself; adding a
  // second one here would shift every frame the model hears.
  Result<std::string> run(std::span<const float> samples, const InProcessRequest&) override {
    auto& model = std::get<orvane::onnx::parakeet::ParakeetOnnxModel>(engine_);
    auto out = orvane::onnx::parakeet::transcribe(model, std::vector<float>(samples.begin(), samples.end()));
    if (!out) return out.error().to_error();
    return out.value().text;
  }

 private:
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
    if (type != EngineType::Parakeet)
      return make_error(ErrorCode::Unsupported,
                        oe::load_failure_text(family, model_id, orvane::PipelineError::other("not available in this build")));
    return std::shared_ptr<InProcessEngine>(std::make_shared<ParakeetEngine>(std::move(built.value())));
  };
}

}  // namespace velto::transcription
