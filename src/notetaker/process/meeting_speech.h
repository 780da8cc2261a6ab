#pragma once
// The speech side of a meeting as the notetaker's work sees it: the model a language asks for,
// the model the manager holds, loading one, and batch transcription of 16 kHz mono samples.
// The application's is the shared TranscriptionManager (dictation uses the same loaded model);
// the live transcript builds one over a manager of its own. Tests and benchmarks use stubs.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "managers/transcription/transcription_manager.h"
#include "notetaker/settings/notetaker_settings.h"
#include "utils/result.h"

namespace velto::notetaker {

class MeetingSpeech {
 public:
  virtual ~MeetingSpeech() = default;
  // The meeting model for `language`, or the user-facing reason there is none.
  virtual Result<std::string> choose_model(MeetingLanguage language) = 0;
  // The id of the model the manager holds ready, none when nothing is loaded.
  virtual std::optional<std::string> loaded_model() = 0;
  // Replaces the loaded model; the error's text is shown to the user.
  virtual Status load_model(const std::string& model_id) = 0;
  virtual Result<std::string> transcribe(std::vector<float> samples) = 0;
};

// Over a TranscriptionManager: its catalogue and its settings' selected model choose.
class ManagerSpeech final : public MeetingSpeech {
 public:
  explicit ManagerSpeech(std::shared_ptr<transcription::TranscriptionManager> manager) : manager_(std::move(manager)) {}
  Result<std::string> choose_model(MeetingLanguage language) override;
  std::optional<std::string> loaded_model() override;
  Status load_model(const std::string& model_id) override;
  Result<std::string> transcribe(std::vector<float> samples) override;
  const std::shared_ptr<transcription::TranscriptionManager>& manager() const { return manager_; }

 private:
  std::shared_ptr<transcription::TranscriptionManager> manager_;
};

}  // namespace velto::notetaker
