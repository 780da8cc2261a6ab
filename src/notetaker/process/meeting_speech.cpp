#include "notetaker/process/meeting_speech.h"

#include "notetaker/process/meeting_model.h"

namespace velto::notetaker {

Result<std::string> ManagerSpeech::choose_model(MeetingLanguage language) {
  return choose_meeting_model(manager_->models(), manager_->settings().selected_model, language);
}

std::optional<std::string> ManagerSpeech::loaded_model() {
  // The id alone may name a model whose load failed or that was unloaded meanwhile.
  if (!manager_->get_loaded_info() && !manager_->model_loaded()) return std::nullopt;
  return manager_->current_model_id();
}

Status ManagerSpeech::load_model(const std::string& model_id) { return manager_->load_model(model_id); }

Result<std::string> ManagerSpeech::transcribe(std::vector<float> samples) {
  return manager_->transcribe(std::move(samples));
}

}  // namespace velto::notetaker
