#pragma once
// The four tools over the meeting notes: search_notes, get_note, list_people, list_folders.

#include <filesystem>
#include <memory>
#include <string>

#include "mcp/tool.h"
#include "notetaker/store/notes_store.h"

namespace velto::mcp {

inline constexpr const char* kNoNotesYet =
    "No meeting notes yet: Velto has not recorded or imported a call on this computer.";
// Most words in search_notes' query, far more than a search needs: every word is one more
// phrase the full-text match and its snippets weigh against every other (a hundred words over
// notes that hold them take most of a second, four hundred ten seconds), while the server
// answers nothing else.
inline constexpr size_t kMaxQueryWords = 32;
// Most bytes of transcript text in one get_note page; a page's first line is always whole.
inline constexpr size_t kTranscriptPageLimit = 60'000;

// A read-only store over "notetaker/notes.db" of the data folder, or the error text. No
// migration or fix-up runs; readiness of the index is measured (false when that fails).
struct ReadonlyNotes {
  std::unique_ptr<notes::NotesStore> store;
  std::string error;
};
ReadonlyNotes open_notes_readonly(const std::filesystem::path& data_dir);

McpTool search_notes_tool();
McpTool get_note_tool();
McpTool list_people_tool();
McpTool list_folders_tool();

}  // namespace velto::mcp
