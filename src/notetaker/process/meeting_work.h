#pragma once
// The notetaker's meeting work as the application runs it: processing on the shared speech
// manager, summaries through the language-model client, and the one-time search index repair.
// The background loops (scheduler, call detection, level meter, status) are MeetingWork's own.

#include <memory>

#include "notetaker/core/notetaker_ports.h"
#include "notetaker/process/live_transcript.h"
#include "notetaker/process/processing.h"

namespace velto::notetaker {

struct MeetingWorkParts {
  std::shared_ptr<MeetingSpeech> speech;        // the shared manager; required
  std::shared_ptr<MeetingSummaries> summaries;  // none: no summaries
  PrivateSpeechFactory live_speech;             // none: no live transcript (a full pass follows)
};

class VeltoMeetingWork : public MeetingWork {
 public:
  explicit VeltoMeetingWork(MeetingWorkParts parts)
      : parts_(std::move(parts)), processor_(parts_.speech, parts_.summaries) {}

  std::shared_ptr<LiveTranscriptState> new_live_state() override { return std::make_shared<LiveTranscriptResult>(); }
  void live_transcript(std::shared_ptr<Notetaker> notetaker, LiveTranscriptArgs args, std::stop_token stop) override;
  void process_meeting(std::shared_ptr<Notetaker> notetaker, ProcessingContext context, std::stop_token stop) override;
  bool summary_available() override { return parts_.summaries && parts_.summaries->available(); }
  void index_repair_loop(std::shared_ptr<Notetaker> notetaker, std::stop_token stop) override;
  size_t waiting_full_passes() const { return processor_.waiting_full_passes(); }

 private:
  MeetingWorkParts parts_;
  MeetingProcessor processor_;
};

// Removes search rows of vanished meetings and indexes every meeting that has none, once; the
// store marks its index complete when every meeting got its row.
void repair_search_index(Notetaker& notetaker);

}  // namespace velto::notetaker
