#pragma once
// Splitting a stream's current hypothesis into committed text (only ever grows) and tentative
// text (may still change), and reporting the change in the caller's update record.

#include <cstdint>
#include <string>

#include "engine/core/model.h"

namespace transcribe {

// Commit mode of an architecture: 1 or 2 use the family's commit hints, 0 agreement of the
// last N hypotheses (also for architectures not in the table), anything else commits nothing
// before finalize.
int32_t native_commit_mode(const char* arch_name);

struct CommitChange {
  bool committed_changed = false;
  bool tentative_changed = false;
};

// Updates session->committed, tentative, committed_bytes and the hypothesis history from the
// current result (session->text, tokens, words, segments and the commit hints).
CommitChange update_commit(transcribe_session* session, bool final);

// Bumps the session's revision when the result changed (unless the family already did) and
// fills the record's result_changed, revision and (as far as struct_size reaches)
// committed_changed and tentative_changed. `update` may be null.
void update_stream_record(transcribe_session* session, transcribe_stream_update* update, int32_t revision_before,
                          const std::string& text_before, bool has_result_before, CommitChange change);

}  // namespace transcribe
