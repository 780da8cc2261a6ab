#pragma once
// Test and benchmark helper: writes notes into a store the way the recorder and the importers
// do (meetings row, people, segments, full-text row).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "notetaker/store/notes_store.h"
#include "notetaker/store/notes_types.h"

namespace velto::notes::fixture {

struct FixtureNote {
  std::string id;
  std::string title;
  int64_t started_at = 0;
  int64_t duration_ms = 0;
  std::string status = "ready";
  std::vector<std::string> attendees;
  std::optional<std::string> summary;
  std::optional<std::string> notice;
  std::optional<std::string> join_url;
  std::optional<std::string> folder_id;
  std::string source = "velto";
  std::vector<TranscriptSegment> segments;
};

// Inserts the note with its people, segments and full-text row; aborts the test run on failure
// (fixtures are programmer-controlled).
void add_note(NotesStore& store, const FixtureNote& note);

// One word that the index reads as `tokens` tokens: "a.a.a…".
std::string dotted_word(size_t tokens);

// Runs SQL on the store's connection; aborts on failure.
void exec(NotesStore& store, const std::string& sql);

}  // namespace velto::notes::fixture
