#pragma once
// The meeting summary: a Markdown note written by the language-model provider the user set up
// for post-processing, from the meeting's transcript, stored with the meeting and in its search
// row. Every call reads the settings and the meeting afresh; failures come back as the message
// the user sees.

#include <functional>
#include <string>
#include <vector>

#include "llm_client/chat_client.h"
#include "notetaker/process/processing.h"
#include "notetaker/store/notes_types.h"
#include "settings/app_settings.h"

namespace velto::notetaker {

inline constexpr const char* kMeetingNotFound = "Meeting not found";
inline constexpr const char* kNoTranscriptToSummarise = "This meeting has no transcript to summarise.";
inline constexpr const char* kSetUpProvider = "Set up an AI provider in Settings > Post-processing to get summaries.";
inline constexpr const char* kAppleIntelligenceUnsupported =
    "Summaries need an API provider (OpenAI, Anthropic, Groq, OpenRouter or a custom endpoint). Apple Intelligence isn't "
    "supported for summaries.";
inline constexpr const char* kPickModel = "Pick a model for your AI provider in Settings > Post-processing.";
inline constexpr const char* kEmptyAnswer = "The AI provider returned an empty answer.";

// The language-model request: provider, API key, model, the one user message, reasoning off.
using ChatRequest = std::function<Result<llm_client::ChatReply>(const settings::PostProcessProvider&, const std::string&,
                                                                const std::string&, const std::string&, bool)>;

struct SummaryDeps {
  std::function<settings::AppSettings()> settings;  // required
  ChatRequest chat;                                  // none: the language-model client
};

// A provider is selected (and not Apple Intelligence) and has a model that is not blank.
bool summary_available(const settings::AppSettings& settings);
// "[mm:ss] Me: text" lines (minutes not capped, no hours), "Them" for every speaker but "me".
std::string summary_transcript_text(const std::vector<notes::TranscriptSegment>& segments);
std::string summary_prompt(const std::string& title, const std::string& transcript);
// The summary text, or the message to show.
Result<std::string> summarize_meeting(Notetaker& notetaker, const SummaryDeps& deps, const std::string& meeting_id);

class ChatSummaries final : public MeetingSummaries {
 public:
  explicit ChatSummaries(SummaryDeps deps) : deps_(std::move(deps)) {}
  bool available() override { return summary_available(deps_.settings()); }
  Result<std::string> summarize(Notetaker& notetaker, const std::string& meeting_id) override {
    return summarize_meeting(notetaker, deps_, meeting_id);
  }

 private:
  SummaryDeps deps_;
};

}  // namespace velto::notetaker
