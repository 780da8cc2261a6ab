/*
 * Wires the transcription manager to the application's own services and builds the voice gate
 * factory for files. The text steps are thin lambdas that pass their arguments straight on to the
 * filter, language and script modules.
 */
#include "managers/transcription/app_deps.h"

#include "audio_toolkit/text/language_detect.h"
#include "audio_toolkit/text/text_filter.h"
#include "chinese_script/chinese_script.h"
#include "logging/log.h"
#include "managers/audio/build_vad.h"
#include "managers/transcription/onnx_engines.h"
#include "settings/settings_store.h"

namespace velto::transcription {

ManagerDeps application_manager_deps(std::shared_ptr<ModelCatalog> models, std::shared_ptr<shell::EventEmitter> events) {
  ManagerDeps deps;
  deps.models = std::move(models);
  // A function rather than a stored value, so each call asks for the settings anew.
  deps.settings = [] { return settings::get_settings(); };
  deps.events = std::move(events);
  deps.build_engine = onnx_engine_builder();
  deps.filter = [](const std::string& raw, const settings::AppSettings& s, bool skip_custom_words,
                   const LanguageEvidence& evidence, const std::vector<std::string>& languages) {
    return text::filter_transcription_text(raw, s, skip_custom_words, evidence, languages);
  };
  deps.detect_text_language = [](const std::string& live, const std::vector<std::string>& languages) {
    return text::detect_language(live, languages);
  };
  deps.convert_chinese_script = [](const std::string& live, bool cantonese, settings::ChineseScript script) {
    return chinese_script::convert_chinese_script(live, cantonese, script);
  };
  return deps;
}

VoiceDetectorFactory file_voice_gate(std::filesystem::path resource_dir) {
  // Captures the folder by value, since the factory is used after this call has returned.
  return [resource_dir](const settings::AppSettings& s) -> std::unique_ptr<audio::VoiceActivityDetector> {
    // Null means no voice gate. A detector that cannot be built gives the same result below, with
    // a warning, so the transcription can go on without it.
    if (!s.vad_enabled) return nullptr;
    auto built = audio::build_voice_detector(s.vad_backend, resource_dir);
    if (!built) {
      log::warn(kLogTarget, "A long recording is cut at its silences only: {}", built.error());
      return nullptr;
    }
    return std::move(built).value();
  };
}

}  // namespace velto::transcription
