// Stopping a recording and handing it to processing.
#include "logging/log.h"
#include "notetaker/core/notetaker.h"
#include "notetaker/store/sqlite_handle.h"
#include "perf/meeting_perf.h"

namespace velto::notetaker {

namespace {
// Five minutes: how long before its start an event already counts as running.
constexpr int64_t kStartingSoonMs = 300'000;
}  // namespace

// An event from 10:00 to 10:30 counts from 9:55 up to, but not including, 10:30. calendar_mu_
// stays held while the events are marked.
void Notetaker::mark_events_running_now() {
  const int64_t now = wall_ms(deps_.wall);
  std::lock_guard calendar(calendar_mu_);
  std::vector<std::string> ids;
  for (const auto& e : calendar_events_)
    if (e.start_ms - kStartingSoonMs <= now && now < e.end_ms) ids.push_back(e.id);
  for (const auto& id : ids) mark_auto_started(id);
  for (const auto& id : ids) mark_reminded(id);
}

// Ends the capture and passes the audio to begin_processing. A failed capture still returns the
// meeting's id, with the failure in its status and panel; an error means that nothing was being
// recorded.
Result<std::string> Notetaker::stop_recording() {
  std::optional<ActiveRecording> active;
  {
    std::lock_guard lock(recorder_mu_);
    // Taking the recording out under the lock lets one of two simultaneous stops win; the other
    // finds nothing. The slow work below runs without the lock, so a new recording can start
    // meanwhile.
    active = std::exchange(recorder_, std::nullopt);
  }
  if (!active) return make_error(kNothingRecorded);
  const std::string id = active->meeting_id;

  // Neither a reminder nor an automatic start for a meeting going on now.
  mark_events_running_now();
  set_auto_stop_at_ms(std::nullopt);
  deps_.windows->hide_widget();
  update_panel(id, [](PanelState& p) { p.phase = PanelPhase::Saving; });

  Result<CaptureResult> captured = active->capture->finish();
  active->capture.reset();
  // Comes after the capture has ended, so the music is not recorded, and before the error check,
  // so players resume after a failed capture too.
  resume_music(active->paused_players);

  if (!captured) {
    const std::string error = captured.error();
    log::error(kNotetakerTarget, "Notetaker capture failed: {}", error);
    (void)set_meeting_status(*store_, id, notes::MeetingStatus::Failed, error);
    update_panel(id, [&](PanelState& p) {
      p.phase = PanelPhase::Failed;
      p.error = error;
    });
    emit_meetings_changed();
    // No processing follows a failed capture, so nothing else would take over the live transcript.
    if (active->live) active->live->abandon();
    return id;
  }

  perf::perf_sample(perf(), perf_sources());
  perf::perf_finish_meeting(perf(), id, captured->duration_ms);
  (void)store_->locked([&](sqlite3* db) -> Status {
    // recover_meetings fills in a length just where it is still 0, so one stored here survives a
    // later restart.
    auto stmt = notes::Statement::prepare(db, "UPDATE meetings SET duration_ms = ?2, notice = ?3 WHERE id = ?1");
    if (!stmt) return Error{stmt.error()};
    notes::SqlValue notice =
        captured->notice ? notes::SqlValue(*captured->notice) : notes::SqlValue(std::monostate{});
    if (Status s = stmt->bind_all({id, static_cast<int64_t>(captured->duration_ms), notice}); !s) return s;
    return stmt->run();
  });
  begin_processing(id, active->title, active->dir, captured->them_path.has_value(), std::move(active->live));
  emit_meetings_changed();
  return id;
}

// Serves both a normal stop and recover_meetings, which passes no live transcript. The meeting is
// listed before the thread starts; otherwise a quick end_processing could run first and leave the
// entry behind.
void Notetaker::begin_processing(const std::string& meeting_id, const std::string& title,
                                 const std::filesystem::path& dir, bool system_audio,
                                 std::unique_ptr<LiveTranscriptHandle> live) {
  (void)set_meeting_status(*store_, meeting_id, notes::MeetingStatus::Processing, std::nullopt);
  update_panel(meeting_id, [](PanelState& p) {
    p.phase = PanelPhase::Transcribing;
    p.progress = 0;
  });
  {
    std::lock_guard lock(processing_mu_);
    // Drops an earlier entry for the same meeting, so it is listed once.
    std::erase_if(processing_, [&](const ProcessingInfo& p) { return p.meeting_id == meeting_id; });
    processing_.push_back({meeting_id, title, 0.0f});
  }
  emit_meetings_changed();

  // The context owns the move-only live handle; sharing it keeps the thread's lambda copyable.
  auto context = std::make_shared<ProcessingContext>();
  context->dir = dir;
  context->meeting_id = meeting_id;
  context->title = title;
  context->system_audio = system_audio;
  context->live = std::move(live);
  Status started = threads_.spawn_named("velto-notetaker-process", [self = shared_from_this(), context](std::stop_token stop) {
    // Copied first, because the context is moved away before end_processing needs the id.
    const std::string id = context->meeting_id;
    self->deps_.work->process_meeting(self, std::move(*context), stop);
    self->end_processing(id);
  });
  // Without its thread the meeting stays "processing" (and listed) until the next launch takes
  // it up; the context's live transcript is told to stop as it goes.
  if (!started) log::warn(kNotetakerTarget, "Notetaker: processing of {} could not start: {}", meeting_id, started.error());
}

}  // namespace velto::notetaker
