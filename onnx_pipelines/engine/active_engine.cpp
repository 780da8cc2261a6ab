/*
 * Loads the model of a chosen ONNX family and wraps it in one variant, so the caller can hold any
 * family in the same slot. Loader errors pass through unchanged; the caller then hands them to the
 * failure functions, which add the family name and model id and notify the sink. The accelerator
 * setting is applied separately and is not read from the engine type.
 */
#include "onnx_pipelines/engine/active_engine.h"

#include <fmt/format.h>

#include "onnx_pipelines/session/accelerator.h"

namespace orvane::onnx::engine {
namespace {

// The family name as each failure text spells it.
std::string_view failure_name(OnnxEngineType type) {
  // Messages carry these spellings word for word, including the capitals of "SenseVoice", and the
  // tests compare the full text.
  switch (type) {
    case OnnxEngineType::Parakeet: return "parakeet";
    case OnnxEngineType::Moonshine: return "moonshine";
    case OnnxEngineType::MoonshineStreaming: return "moonshine streaming";
    case OnnxEngineType::SenseVoice: return "SenseVoice";
    case OnnxEngineType::GigaAM: return "gigaam";
    case OnnxEngineType::Canary: return "canary";
    case OnnxEngineType::Cohere: return "cohere";
  }
  return "onnx";
}

}  // namespace

// Each case follows the same steps: load, return the loader's error if there is one, otherwise
// move the model into the variant. A new family needs a case here, a name in failure_name and an
// alternative in ActiveEngine.
PipelineResult<ActiveEngine> build_active_engine(OnnxEngineType type, const std::filesystem::path& model_folder) {
  switch (type) {
    case OnnxEngineType::Parakeet: {
      auto model = parakeet::load(model_folder);
      // The error is returned as it came, because load_failure_text adds the family and model id
      // later; adding them here would repeat them.
      if (!model.ok()) return model.error();
      return ActiveEngine{std::move(model.value())};
    }
    case OnnxEngineType::GigaAM: {
      auto model = gigaam::load(model_folder);
      if (!model.ok()) return model.error();
      return ActiveEngine{std::move(model.value())};
    }
    case OnnxEngineType::Moonshine: {
      auto model = moonshine::model::load(model_folder);
      if (!model.ok()) return model.error();
      return ActiveEngine{std::move(model.value())};
    }
    case OnnxEngineType::MoonshineStreaming: {
      auto model = moonshine::streaming::load(model_folder);
      if (!model.ok()) return model.error();
      return ActiveEngine{std::move(model.value())};
    }
    case OnnxEngineType::SenseVoice: {
      auto model = sense_voice::load(model_folder);
      if (!model.ok()) return model.error();
      return ActiveEngine{std::move(model.value())};
    }
    case OnnxEngineType::Canary: {
      auto model = canary::load(model_folder);
      if (!model.ok()) return model.error();
      return ActiveEngine{std::move(model.value())};
    }
    case OnnxEngineType::Cohere: {
      auto model = cohere::load(model_folder);
      if (!model.ok()) return model.error();
      // The pipeline would end on id 3 without it; the application refuses such a vocabulary.
      if (!model->index.contains("<|endoftext|>")) {
        // The model is already loaded at this point; returning the error destroys it with the
        // local result.
        return PipelineError::config("Vocabulary missing required <|endoftext|> token");
      }
      return ActiveEngine{std::move(model.value())};
    }
  }
  // Reached only when `type` holds a number outside the enum, for instance after a cast from an
  // integer.
  return PipelineError::other(fmt::format("unknown ONNX engine type {}", static_cast<int>(type)));
}

std::string load_failure_text(OnnxEngineType type, const std::string& model_id, const PipelineError& error) {
  return fmt::format("Failed to load {} model {}: {}", failure_name(type), model_id, error.to_string());
}

// The text is formatted once, so the sink and the caller receive exactly the same words.
std::string load_failure_error(const std::string& model_id, LoadFailureSink& sink, OnnxEngineType type,
                               const PipelineError& error) {
  std::string text = load_failure_text(type, model_id, error);
  sink.emit_loading_failed(model_id, text);
  return text;
}

// Takes the raw setting number, so the mapping to an accelerator stays in one place; 4, for
// example, selects Rocm.
void apply_accelerator_setting(uint8_t setting_index) { set_ort_accelerator(ort_accelerator_from_index(setting_index)); }

}  // namespace orvane::onnx::engine
