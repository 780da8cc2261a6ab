// The notetaker's start-up: meetings an earlier run left unfinished, and the background threads.
#include <algorithm>

#include "logging/log.h"
#include "notetaker/core/meeting_wav.h"
#include "notetaker/core/notetaker.h"
#include "notetaker/store/notes_writes.h"
#include "notetaker/store/sqlite_handle.h"

namespace velto::notetaker {

namespace fs = std::filesystem;

void Notetaker::recover_meetings() {
  auto leftovers = store_->locked([](sqlite3* db) -> Result<std::vector<std::string>> {
    auto stmt = notes::Statement::prepare(db, "SELECT id, status FROM meetings WHERE status IN ('recording', 'processing')");
    if (!stmt) return std::move(stmt).take_error();
    std::vector<std::string> ids;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (!*row) return ids;
      ids.push_back(stmt->column_text(0));
    }
  });
  if (!leftovers) return;
  for (const std::string& id : *leftovers) {
    auto own_dir = meeting_dir(id);
    if (!own_dir) {
      // Someone else's data folder (restored, synced or written by another program): the row
      // names no folder of ours, so nothing is read, repaired or removed for it.
      log::warn(kNotetakerTarget, "Notetaker: not taking up a meeting left unfinished: {}", own_dir.error());
      continue;
    }
    const fs::path dir = std::move(own_dir).value();
    const fs::path me = dir / "me.wav", them = dir / "them.wav";
    // A killed capture leaves its header at the last refresh; the files say what they hold
    // before anyone reads them.
    std::error_code ec;
    for (const fs::path& track : {me, them})
      if (fs::exists(track, ec))
        if (Status s = repair_wav_lengths(track); !s)
          log::warn(kNotetakerTarget, "Notetaker: cannot repair {}: {}", track.string(), s.error());
    if (!wav_file_exists(me)) {
      (void)set_meeting_status(*store_, id, notes::MeetingStatus::Failed, std::string(kClosedBeforeSaved));
      continue;
    }
    // The recording stopped before it could store its length: the longer track says how long
    // the call went on.
    const int64_t length = std::max(wav_duration_ms(me).value_or(0), wav_duration_ms(them).value_or(0));
    (void)store_->locked([&](sqlite3* db) -> Status {
      auto stmt =
          notes::Statement::prepare(db, "UPDATE meetings SET duration_ms = ?2 WHERE id = ?1 AND duration_ms = 0");
      if (!stmt) return Error{stmt.error()};
      if (Status s = stmt->bind_all({id, length}); !s) return s;
      return stmt->run();
    });
    std::string title = "Meeting";
    if (auto detail = notes::load_meeting_detail(*store_, id); detail && *detail) title = (*detail)->title;
    log::info(kNotetakerTarget, "Notetaker: taking up {} left unfinished by an earlier run", id);
    begin_processing(id, title, dir, wav_file_exists(them), nullptr);
  }
}

void Notetaker::start_background_threads() {
  struct Loop {
    const char* name;
    void (MeetingWork::*body)(std::shared_ptr<Notetaker>, std::stop_token);
  };
  std::vector<Loop> loops;
  if (index_needs_upkeep()) loops.push_back({"velto-notetaker-index", &MeetingWork::index_repair_loop});
  loops.push_back({"velto-notetaker-scheduler", &MeetingWork::scheduler_loop});
  loops.push_back({"velto-notetaker-detect", &MeetingWork::call_detect_loop});
  loops.push_back({"velto-notetaker-meter", &MeetingWork::mic_meter_loop});
  loops.push_back({"velto-notetaker-status", &MeetingWork::status_loop});
  for (const Loop& loop : loops) {
    // A thread that cannot start is skipped; start-up goes on.
    (void)threads_.spawn_named(loop.name, [self = shared_from_this(), body = loop.body](std::stop_token stop) {
      MeetingWork& work = *self->deps_.work;
      (work.*body)(self, stop);
    });
  }
}

}  // namespace velto::notetaker
