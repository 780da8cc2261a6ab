#include "managers/transcription/app_deps.h"

#include "audio_toolkit/text/language_detect.h"
#include "audio_toolkit/text/text_filter.h"
#include "chinese_script/chinese_script.h"
#include "managers/transcription/onnx_engines.h"
#include "settings/settings_store.h"

namespace velto::transcription {

ManagerDeps application_manager_deps(std::shared_ptr<ModelCatalog> models, std::shared_ptr<shell::EventEmitter> events) {
  ManagerDeps deps;
  deps.models = std::move(models);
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

}  // namespace velto::transcription
