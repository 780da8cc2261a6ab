/*
 * Answers four tool calls from the notes database: searching notes, reading one note, and listing
 * people and folders. A handler opens the database afresh through open_notes_readonly and lets it
 * go on return, so nothing is kept between calls and paging works only through the offset or line
 * number the client sends back. Arguments pass through the shared readers, the notes store does
 * the queries, and the handler shapes the rows into JSON or returns the first failure as text. The
 * factories at the end pair each handler with the schema clients see, whose stated defaults and
 * maxima must match the numbers in the handlers.
 */
#include "mcp/note_tools.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "mcp/local_time.h"
#include "notetaker/store/notes_query.h"
#include "notetaker/store/notes_writes.h"
#include "notetaker/store/person_identity.h"
#include "notetaker/store/text_fold.h"

namespace velto::mcp {
namespace {

using notes::NoteSource;

// Rounds to the nearest minute, halves up: 89,999 ms gives 1 and 90,000 ms gives 2. The sum is
// taken in 128 bits because adding 30,000 to a duration near the 64-bit maximum would overflow.
int64_t whole_minutes(int64_t duration_ms) {
  return static_cast<int64_t>((static_cast<__int128>(duration_ms) + 30'000) / 60'000);
}

// The bytes 2 and 3 mark a hit in the snippet, and both turn into the same Markdown sign. Going
// byte by byte cannot split a character, as UTF-8 uses bytes below 0x80 only for ASCII.
std::string bold_hits(const std::string& snippet) {
  std::string out;
  for (char c : snippet) {
    if (c == '\x02' || c == '\x03')
      out += "**";
    else
      out += c;
  }
  return out;
}

// Minutes are not carried into hours: 3,725,000 ms is stamped [62:05]. Each line ends in a line
// feed, so a page is built by plain appending.
std::string transcript_line(const notes::TranscriptSegment& seg) {
  // A negative start is shown as 00:00, which also keeps minus signs out of the stamp.
  int64_t start = seg.start_ms < 0 ? 0 : seg.start_ms;
  std::string speaker = seg.speaker == "me" ? "Me" : seg.speaker == "them" ? "Them" : seg.speaker;
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "[%02lld:%02lld] ", static_cast<long long>(start / 60'000),
                static_cast<long long>((start / 1000) % 60));
  return stamp + speaker + ": " + notes::trim_unicode(seg.text) + "\n";
}

// The database is opened before the arguments are checked, so on a computer without notes even a
// malformed call is told that there are no notes yet.
ToolOutcome search_notes(const std::filesystem::path& data_dir, const json& args) {
  auto opened = open_notes_readonly(data_dir);
  if (!opened.store) return ToolOutcome::failure(opened.error);
  auto& store = *opened.store;

  auto query_text = text_argument(args, "query");
  if (query_text) {
    // Words are split at white space only, so a long chain joined by hyphens counts as one. The
    // limit on characters below catches that.
    const size_t words = notes::split_unicode_whitespace(*query_text).size();
    if (words > kMaxQueryWords)
      return ToolOutcome::failure(fmt::format(
          "The query has {} words; search_notes takes at most {}. Search for fewer words.", words, kMaxQueryWords));
    // The store refuses a longer search too; said here in the words the other tools use.
    const size_t characters = notes::count_characters(*query_text);
    if (characters > notes::kMaxSearchCharacters)
      return ToolOutcome::failure(
          fmt::format("The query has {} characters; search_notes takes at most {}. Search for a shorter part of it.",
                      characters, notes::kMaxSearchCharacters));
  }
  auto from = parse_date_argument(args, "from");
  if (from.error) return ToolOutcome::failure(*from.error);
  auto to = parse_date_argument(args, "to");
  if (to.error) return ToolOutcome::failure(*to.error);

  notes::NoteQuery query;
  query.search = query_text;
  query.date_from = from.start_ms;
  // The bound is the start of the day after "to", which keeps calls held during that last day in
  // the result.
  query.date_to = to.next_day_ms;
  query.sort = notes::NoteSort::Newest;
  query.limit = whole_number_argument(args, "limit", 20, 100, true);
  query.offset = whole_number_argument(args, "offset", 0);

  if (auto person = text_argument(args, "person")) {
    // An unknown person is a successful, empty result with a hint, not a tool error, so the client
    // can go on to list_people.
    json nobody{{"total", 0},
                {"notes", json::array()},
                {"note", "Nobody called \"" + *person + "\" appears in a note. Try list_people."}};
    auto identity = notes::person_identity(*person);
    if (!identity) return ToolOutcome::success(nobody);
    auto people = notes::list_people(store);
    if (!people) return ToolOutcome::failure(people.error());
    // Points into people, so the key is copied into the query before that list goes out of scope.
    const notes::Person* chosen = nullptr;
    for (const auto& p : *people)
      if (p.key == identity->key) { chosen = &p; break; }
    // Only when no key is equal does a partial match count, and then the first in list order wins.
    // A search for "ann" therefore takes the key "ann" even if "joanna" is listed before it.
    if (!chosen)
      for (const auto& p : *people)
        if (p.key.find(identity->key) != std::string::npos) { chosen = &p; break; }
    if (!chosen) return ToolOutcome::success(nobody);
    query.person = chosen->key;
  }

  auto page = notes::query_notes(store, query);
  if (!page) return ToolOutcome::failure(page.error());
  json list = json::array();
  for (const auto& row : page->rows) {
    list.push_back({{"id", row.id},
                    {"title", row.title},
                    {"started", format_local_time(row.started_at)},
                    {"minutes", whole_minutes(row.duration_ms)},
                    {"people", row.attendees},
                    {"has_summary", row.has_summary},
                    {"source", notes::note_source_name(row.source)},
                    {"match", row.snippet ? json(bold_hits(*row.snippet)) : json(nullptr)}});
  }
  return ToolOutcome::success({{"total", page->total}, {"offset", query.offset}, {"notes", std::move(list)}});
}

ToolOutcome get_note(const std::filesystem::path& data_dir, const json& args) {
  auto id = text_argument(args, "id");
  // Checked before the database is opened, so this message appears even where there are no notes.
  // An id sent as a number also ends up here, since only text is accepted.
  if (!id) return ToolOutcome::failure("get_note needs an id from search_notes.");
  auto opened = open_notes_readonly(data_dir);
  if (!opened.store) return ToolOutcome::failure(opened.error);
  bool include_transcript = boolean_argument(args, "include_transcript", true);
  uint32_t from_line = whole_number_argument(args, "from_line", 0);

  auto loaded = notes::load_meeting_detail(*opened.store, *id);
  if (!loaded) return ToolOutcome::failure(loaded.error());
  // Two layers: the outer one fails when the store cannot be read, the inner one is empty when no
  // such note exists.
  if (!*loaded) return ToolOutcome::failure("No note with id " + *id + ".");
  const auto& note = **loaded;

  auto optional_text = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  // Counts the whole transcript, and is reported even when the text is left out or paged, so the
  // client knows which values of from_line make sense.
  size_t n = note.segments.size();
  json result{{"id", note.id},
              {"title", note.title},
              {"started", format_local_time(note.started_at)},
              {"minutes", whole_minutes(note.duration_ms)},
              {"people", note.attendees},
              {"source", notes::note_source_name(note.source)},
              {"status", notes::meeting_status_name(note.status)},
              {"summary", optional_text(note.summary)},
              {"notice", optional_text(note.notice)},
              {"join_url", optional_text(note.join_url)},
              {"transcript_lines", n}};
  if (!include_transcript) return ToolOutcome::success(std::move(result));

  std::string page;
  // Starting at or past the end gives an empty transcript, not an error.
  if (from_line < n) {
    // The first line goes in whatever its size. If it were held to the limit, a single longer line
    // would give an empty page that points back to itself, and the client would never get past it.
    page = transcript_line(note.segments[from_line]);
    for (size_t i = size_t{from_line} + 1; i < n; ++i) {
      std::string line = transcript_line(note.segments[i]);
      if (page.size() + line.size() > kTranscriptPageLimit) {
        // Line i is the first one left out, and from_line counts from 0, so passing i back neither
        // repeats nor skips a line.
        result["more"] = "Transcript cut at line " + std::to_string(i) + " of " + std::to_string(n) +
                         ". Call get_note again with from_line=" + std::to_string(i) + " for the rest.";
        break;
      }
      page += line;
    }
  }
  result["transcript"] = std::move(page);
  return ToolOutcome::success(std::move(result));
}

ToolOutcome list_people(const std::filesystem::path& data_dir, const json& args) {
  auto opened = open_notes_readonly(data_dir);
  if (!opened.store) return ToolOutcome::failure(opened.error);
  auto name = text_argument(args, "name");
  // Lowercased because it is compared with the keys and not with the names as displayed.
  std::string filter = name ? notes::to_lower_full(*name) : std::string();
  auto people = notes::list_people(*opened.store);
  if (!people) return ToolOutcome::failure(people.error());
  uint32_t limit = whole_number_argument(args, "limit", 50, 500, true);
  json list = json::array();
  for (const auto& p : *people) {
    // The limit counts people listed, not people looked at, so a name filter can still reach
    // entries far down the list.
    if (list.size() >= limit) break;
    if (!filter.empty() && p.key.find(filter) == std::string::npos) continue;
    list.push_back({{"name", p.name}, {"notes", p.count}});
  }
  return ToolOutcome::success({{"people", std::move(list)}});
}

ToolOutcome list_folders(const std::filesystem::path& data_dir, const json&) {
  auto opened = open_notes_readonly(data_dir);
  if (!opened.store) return ToolOutcome::failure(opened.error);
  auto folders = notes::list_folders(*opened.store);
  if (!folders) return ToolOutcome::failure(folders.error());
  json list = json::array();
  for (const auto& f : folders->folders) list.push_back({{"id", f.id}, {"name", f.name}, {"count", f.count}});
  return ToolOutcome::success({{"all_notes", folders->total}, {"folders", std::move(list)}});
}

}  // namespace

// Returns either a store with an empty error or no store with a message; callers test the store.
// Looking for the file first lets a computer without notes get its own friendly message instead of
// SQLite's.
ReadonlyNotes open_notes_readonly(const std::filesystem::path& data_dir) {
  auto path = notes::notes_db_path(data_dir);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {nullptr, kNoNotesYet};
  // NOMUTEX turns off SQLite's locking of the connection, so a store from here must not be used by
  // two threads at once. The server answers on a single thread.
  auto db = notes::open_database(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return {nullptr, "Could not open the notes: " + db.error()};
  // A file this build cannot read the index of is searched by pattern, as one without an index.
  auto index = notes::measure_search_index(db->get());
  const notes::SearchIndexState state = index ? *index : notes::SearchIndexState{};
  // The connection moves into the store here, so the index has to be measured before this line.
  return {std::make_unique<notes::NotesStore>(std::move(*db), state.ready, state.placed), {}};
}

McpTool search_notes_tool() {
  json props{{"query", argument_schema("string", "Words to find. Leave out to list the latest notes.")},
             {"person", argument_schema("string", "Only notes with this person, e.g. \"Tovin\".")},
             {"from", date_parameter_schema("Earliest call date")},
             {"to", date_parameter_schema("Latest call date (inclusive)")},
             {"limit", argument_schema("integer", "Max notes (default 20, max 100).")},
             {"offset", argument_schema("integer", "Skip this many, for the next page.")}};
  return {"search_notes",
          make_tool_definition("search_notes",
                               "Search the user's meeting notes (calls recorded by Velto plus notes imported from Wispr "
                               "Flow and Granola). Matches words in titles, people, summaries and transcripts. Newest "
                               "first. Returns ids for get_note.",
                               std::move(props)),
          search_notes};
}

// The last argument lists the required parameters. Without it the schema would tell clients that
// id may be left out, which the handler refuses.
McpTool get_note_tool() {
  json props{{"id", argument_schema("string", "Note id from search_notes.")},
             {"include_transcript", argument_schema("boolean", "Default true. False returns the summary only.")},
             {"from_line", argument_schema("integer", "Start the transcript at this line (for the next page).")}};
  return {"get_note",
          make_tool_definition("get_note",
                               "One meeting note: title, time, people, the AI summary and the full transcript with "
                               "timestamps and speakers. Long transcripts come in pages (see `more`).",
                               std::move(props), false, json::array({"id"})),
          get_note};
}

McpTool list_people_tool() {
  json props{{"name", argument_schema("string", "Only names containing this.")},
             {"limit", argument_schema("integer", "Default 50.")}};
  return {"list_people",
          make_tool_definition("list_people",
                               "People who appear in the user's notes, with how many notes each is in. Most frequent first.",
                               std::move(props)),
          list_people};
}

// A tool without parameters still needs an empty object here, because clients expect "properties"
// to be an object.
McpTool list_folders_tool() {
  return {"list_folders",
          make_tool_definition("list_folders", "The user's note folders and how many notes are in each.", json::object()),
          list_folders};
}

}  // namespace velto::mcp
