/*
 * Hands the application's meeting work to the processor, the live transcript and the search index.
 * The live thread leaves its outcome in a shared state object under that object's lock, and the
 * processing collects it there after joining the thread.
 */
#include "notetaker/process/meeting_work.h"

#include "logging/log.h"
#include "notetaker/core/notetaker.h"

namespace velto::notetaker {

void VeltoMeetingWork::process_meeting(std::shared_ptr<Notetaker> notetaker, ProcessingContext context,
                                       std::stop_token stop) {
  processor_.process(*notetaker, std::move(context), stop);
}

void VeltoMeetingWork::live_transcript(std::shared_ptr<Notetaker> notetaker, LiveTranscriptArgs args,
                                       std::stop_token stop) {
  // Taken before args is moved into the run, so that the outcome still has a place to go.
  auto state = std::dynamic_pointer_cast<LiveTranscriptResult>(args.state);
  if (!state) return;
  Result<std::vector<notes::TranscriptSegment>> result = make_error("no speech engine for the live transcript");
  try {
    result = run_live_transcript(*notetaker, *parts_.speech, parts_.live_speech, std::move(args), stop);
  } catch (const std::exception& e) {
    // No result: processing reads this as a thread that died and transcribes the files.
    log::error(kLiveTarget, "Notetaker live: the live transcript died: {}", e.what());
    return;
  }
  // Locked only to store the outcome, not during the run, which can last as long as the call.
  std::lock_guard lock(state->mu);
  state->result = std::move(result);
}

void VeltoMeetingWork::index_repair_loop(std::shared_ptr<Notetaker> notetaker, std::stop_token) {
  repair_search_index(*notetaker);
}

void repair_search_index(Notetaker& n) {
  auto indexed = notes::backfill_search_index(n.store());
  // A failed back-fill is only logged and does not reach the caller.
  if (!indexed) {
    log::warn(kNotetakerTarget, "Notetaker: search index back-fill failed: {}", indexed.error());
    return;
  }
  log::info(kNotetakerTarget, "Notetaker: indexed {} notes for search", indexed.value());
}

}  // namespace velto::notetaker
