#include "notetaker/store/notes_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "notetaker/store/index_tokens.h"
#include "notetaker/store/notes_snippet.h"
#include "notetaker/store/person_identity.h"
#include "notetaker/store/text_fold.h"

namespace velto::notes {
namespace {

// Notes that tie on every key come in the order they were written, the last first (the first
// first when oldest first), so one list keeps one order whichever filter, search or page reads it.
const char* order_by(NoteSort sort) {
  switch (sort) {
    case NoteSort::Oldest: return "m.started_at ASC, m.rowid ASC";
    case NoteSort::Longest: return "m.duration_ms DESC, m.started_at DESC, m.rowid DESC";
    case NoteSort::Title: return "m.title COLLATE NOCASE ASC, m.started_at DESC, m.rowid DESC";
    case NoteSort::Newest: break;
  }
  return "m.started_at DESC, m.rowid DESC";
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

constexpr const char* kRowColumns =
    "SELECT m.id, m.title, m.started_at, m.duration_ms, m.status,\n"
    "(m.summary IS NOT NULL AND m.summary != ''), m.attendees, m.folder_id, m.source\n";

NoteRow read_row(const Statement& stmt) {
  NoteRow r;
  r.id = stmt.column_text(0);
  r.title = stmt.column_text(1);
  r.started_at = stmt.column_int(2);
  r.duration_ms = stmt.column_int(3);
  r.status = meeting_status_from_text(stmt.column_text(4));
  r.has_summary = stmt.column_int(5) != 0;
  r.attendees = parse_attendees(stmt.column_text(6));
  r.folder_id = stmt.column_optional_text(7);
  r.source = note_source_from_text(stmt.column_text(8));
  return r;
}

uint32_t page_limit(const NoteQuery& query) { return query.limit == 0 ? 100 : std::min<uint32_t>(query.limit, 500); }

// The conditions of every filter but the search, with their parameters in step.
struct Filters {
  std::vector<std::string> conditions;
  std::vector<SqlValue> params;

  std::string where() const { return conditions.empty() ? std::string() : "WHERE " + join(conditions, " AND "); }
};

Filters filters_of(const NoteQuery& query) {
  Filters f;
  if (query.folder && !query.folder->empty()) {
    f.conditions.push_back("m.folder_id = ?");
    f.params.emplace_back(*query.folder);
  }
  if (query.person && !query.person->empty()) {
    f.conditions.push_back("EXISTS (SELECT 1 FROM note_people p WHERE p.meeting_id = m.id AND p.person_key = ?)");
    f.params.emplace_back(*query.person);
  }
  if (query.has_summary) {
    f.conditions.push_back(*query.has_summary ? "(m.summary IS NOT NULL AND m.summary != '')"
                                              : "(m.summary IS NULL OR m.summary = '')");
  }
  if (query.source) {
    f.conditions.push_back("m.source = ?");
    f.params.emplace_back(std::string(note_source_name(*query.source)));
  }
  if (query.date_from) {
    f.conditions.push_back("m.started_at >= ?");
    f.params.emplace_back(*query.date_from);
  }
  if (query.date_to) {
    f.conditions.push_back("m.started_at < ?");
    f.params.emplace_back(*query.date_to);
  }
  return f;
}

// The total and the page of `from` filtered by `filters`, in the query's order.
Result<NotePage> count_and_page(sqlite3* db, const std::string& from, const Filters& filters, const NoteQuery& query) {
  NotePage page;
  const std::string where = filters.where();
  {
    auto stmt = Statement::prepare(db, "SELECT COUNT(*) FROM " + from + " " + where);
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind_all(filters.params); !s) return make_error(s.error());
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (*row) {
      auto total = stmt->column_u32(0);
      if (!total) return std::move(total).take_error();
      page.total = *total;
    }
  }
  auto stmt = Statement::prepare(db, std::string(kRowColumns) + "FROM " + from + " " + where + "\n" + "ORDER BY " +
                                         order_by(query.sort) + "\n" + "LIMIT " + std::to_string(page_limit(query)) +
                                         " OFFSET " + std::to_string(query.offset));
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = stmt->bind_all(filters.params); !s) return make_error(s.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return page;
    page.rows.push_back(read_row(*stmt));
  }
}

// The words of a search as the index is asked for them: each distinct word once (words that fold
// to the same text find the same rows), words without a letter or digit left out.
struct SearchWords {
  std::vector<std::string> bare;    // double quotes and NUL removed, as typed
  std::vector<std::string> folded;  // fold_text of each
};

SearchWords search_words(std::string_view text) {
  SearchWords words;
  std::unordered_set<std::string> seen;
  for (const auto& word : split_unicode_whitespace(text)) {
    std::string bare;
    for (char c : word)
      if (c != '"' && c != '\0') bare.push_back(c);
    if (!has_alphanumeric(bare)) continue;
    std::string folded = fold_text(bare);
    if (!seen.insert(folded).second) continue;
    words.bare.push_back(std::move(bare));
    words.folded.push_back(std::move(folded));
  }
  return words;
}

// Every word as a quoted prefix term, all required.
std::string match_expression(const SearchWords& words) {
  std::string expr;
  for (const auto& w : words.bare) {
    if (!expr.empty()) expr += ' ';
    expr += '"' + w + "\"*";
  }
  return expr;
}

// True when the title and people already show every search word, so no snippet is needed.
bool title_and_people_show(const NoteRow& row, const std::vector<std::string>& folded) {
  std::string shown = row.title + " " + join(row.attendees, " ");
  std::string text = fold_text(shown);
  return std::all_of(folded.begin(), folded.end(),
                     [&](const std::string& t) { return text.find(t) != std::string::npos; });
}

std::vector<size_t> rows_needing_snippets(const NotePage& page, const SearchWords& words) {
  std::vector<size_t> picked;
  for (size_t i = 0; i < page.rows.size(); ++i)
    if (!title_and_people_show(page.rows[i], words.folded)) picked.push_back(i);
  return picked;
}

std::string snippet_call(const char* function) {
  return fmt::format("{}(notes_fts, -1, char(2), char(3), '…', 14)", function);
}

// The statement with the linear snippet function, or with FTS5's own where that is missing.
Result<Statement> prepare_with_snippets(sqlite3* db, const std::string& before, const std::string& after) {
  auto stmt = Statement::prepare(db, before + snippet_call(kSnippetFunction) + after);
  if (stmt) return stmt;
  return Statement::prepare(db, before + snippet_call("snippet") + after);
}

std::string json_array(const std::vector<int64_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
  return out + "]";
}

// Sets the snippets of rows `picked` of a page found by meeting id: the search the way it is
// read when the full-text rows are not known to be at their notes' places.
Status add_snippets_by_id(sqlite3* db, const std::string& match, const std::vector<size_t>& picked, NotePage& page) {
  std::string marks;
  for (size_t i = 0; i < picked.size(); ++i) marks += i ? ",?" : "?";
  auto stmt = prepare_with_snippets(db, "SELECT meeting_id, ",
                                    "\nFROM notes_fts WHERE notes_fts MATCH ? AND meeting_id IN (" + marks + ")");
  if (!stmt) return std::move(stmt).take_error();
  std::vector<SqlValue> params{match};
  for (size_t i : picked) params.emplace_back(page.rows[i].id);
  if (auto s = stmt->bind_all(params); !s) return s;
  std::unordered_map<std::string, size_t> by_id;
  for (size_t i : picked) by_id.emplace(page.rows[i].id, i);
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return {};
    if (auto it = by_id.find(stmt->column_text(0)); it != by_id.end()) page.rows[it->second].snippet = stmt->column_text(1);
  }
}

// The full-text query when the rows are not in place: the index joined to the notes by id,
// which reads the indexed row of every match.
Result<NotePage> search_by_id(sqlite3* db, const NoteQuery& query, Filters filters, const SearchWords& words) {
  const std::string match = match_expression(words);
  filters.conditions.insert(filters.conditions.begin(),
                            "m.id IN (SELECT meeting_id FROM notes_fts WHERE notes_fts MATCH ?)");
  filters.params.insert(filters.params.begin(), match);
  auto page = count_and_page(db, "meetings m", filters, query);
  if (!page) return page;
  auto picked = rows_needing_snippets(*page, words);
  if (!picked.empty()) {
    if (auto s = add_snippets_by_id(db, match, picked, *page); !s) return make_error(s.error());
  }
  return page;
}

// What a search by placed rows found out about the file: its rows are not where they should be.
struct Misplaced {};

// Rows from this many matches on are ordered by walking the notes in order rather than by
// looking each match up.
constexpr size_t kWalkFrom = 500;

// The full-text query over rows at their notes' places: one pass of the index gives the rowids
// of the matching notes, the notes are ordered and filtered without reading any indexed text,
// and only the rows of the page get their snippets.
Result<std::variant<NotePage, Misplaced>> search_by_place(sqlite3* db, const NoteQuery& query, const Filters& filters,
                                                          const SearchWords& words) {
  using Answer = std::variant<NotePage, Misplaced>;
  const std::string match = match_expression(words);
  std::vector<int64_t> matched;
  {
    auto stmt = Statement::prepare(db, "SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?1");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind_text(1, match); !s) return make_error(s.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (!*row) break;
      matched.push_back(stmt->column_int(0));
    }
  }
  NotePage page;
  if (matched.empty()) return Answer(std::move(page));
  std::sort(matched.begin(), matched.end());

  // The matching notes that pass the filters, in the page's order.
  std::vector<int64_t> ordered;
  {
    const bool walk = matched.size() >= kWalkFrom;
    Filters f = filters;
    if (!walk) {
      f.conditions.insert(f.conditions.begin(), "m.rowid IN (SELECT value FROM json_each(?))");
      f.params.insert(f.params.begin(), json_array(matched));
    }
    auto stmt =
        Statement::prepare(db, "SELECT m.rowid FROM meetings m " + f.where() + "\nORDER BY " + order_by(query.sort));
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind_all(f.params); !s) return make_error(s.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (!*row) break;
      const int64_t rowid = stmt->column_int(0);
      if (!walk || std::binary_search(matched.begin(), matched.end(), rowid)) ordered.push_back(rowid);
    }
  }
  if (ordered.size() > std::numeric_limits<uint32_t>::max())
    return make_error(ErrorCode::Internal, "Too many notes match to count");
  page.total = static_cast<uint32_t>(ordered.size());

  const size_t first = std::min<size_t>(query.offset, ordered.size());
  const size_t last = std::min<size_t>(first + page_limit(query), ordered.size());
  std::vector<int64_t> page_rowids(ordered.begin() + static_cast<std::ptrdiff_t>(first),
                                   ordered.begin() + static_cast<std::ptrdiff_t>(last));
  {
    auto stmt = Statement::prepare(db, std::string(kRowColumns) + "FROM meetings m WHERE m.rowid = ?1");
    if (!stmt) return std::move(stmt).take_error();
    for (int64_t rowid : page_rowids) {
      sqlite3_reset(stmt->get());
      if (auto s = stmt->bind_int(1, rowid); !s) return make_error(s.error());
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (*row) page.rows.push_back(read_row(*stmt));
    }
  }

  auto picked = rows_needing_snippets(page, words);
  if (picked.empty()) return Answer(std::move(page));
  std::vector<int64_t> wanted;
  std::unordered_map<int64_t, size_t> row_of;
  for (size_t i : picked) {
    wanted.push_back(page_rowids[i]);
    row_of.emplace(page_rowids[i], i);
  }
  // One pass over the matches between the lowest and the highest rowid wanted; the unary plus
  // keeps the list a filter, so the index is not searched once per rowid.
  auto stmt = prepare_with_snippets(db, "SELECT rowid, meeting_id, ",
                                    "\nFROM notes_fts WHERE notes_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3\n"
                                    "AND +rowid IN (SELECT value FROM json_each(?4))");
  if (!stmt) return std::move(stmt).take_error();
  const auto [low, high] = std::minmax_element(wanted.begin(), wanted.end());
  if (auto s = stmt->bind_all({match, *low, *high, json_array(wanted)}); !s) return make_error(s.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    auto it = row_of.find(stmt->column_int(0));
    if (it == row_of.end()) continue;
    NoteRow& r = page.rows[it->second];
    if (stmt->column_text(1) != r.id) return Answer(Misplaced{});
    r.snippet = stmt->column_text(2);
  }
  return Answer(std::move(page));
}

// Refuses a search of more tokens than kMaxSearchTokens, counted as the index reads its words.
Status check_search_tokens(sqlite3* db, const SearchWords& words) {
  size_t tokens = 0;
  for (const auto& word : words.bare) {
    auto n = count_index_tokens(db, word);
    if (!n) return std::move(n).take_error();
    tokens += *n;
  }
  if (tokens <= kMaxSearchTokens) return {};
  return make_error(ErrorCode::InvalidArgument,
                    fmt::format("The search has {} words and numbers once split at its punctuation; search for at "
                                "most {}.",
                                tokens, kMaxSearchTokens));
}

}  // namespace

Result<NotePage> query_notes(NotesStore& store, const NoteQuery& query) {
  const std::string search = query.search ? trim_unicode(*query.search) : std::string();
  const SearchWords words = search_words(search);
  if (words.bare.size() > kMaxSearchWords)
    return make_error(
        ErrorCode::InvalidArgument,
        fmt::format("The search has {} different words; search for at most {}.", words.bare.size(), kMaxSearchWords));
  if (const size_t characters = count_characters(search); characters > kMaxSearchCharacters)
    return make_error(ErrorCode::InvalidArgument, fmt::format("The search has {} characters; search for at most {}.",
                                                              characters, kMaxSearchCharacters));
  return store.reading([&](sqlite3* db) -> Result<NotePage> {
    Filters filters = filters_of(query);
    if (words.bare.empty()) return count_and_page(db, "meetings m", filters, query);
    if (Status s = check_search_tokens(db, words); !s) return std::move(s).take_error();
    if (!store.search_index_ready()) {
      std::string pattern = like_contains_pattern(search);
      filters.conditions.push_back(
          "(m.title LIKE ? ESCAPE '\\' OR m.summary LIKE ? ESCAPE '\\' OR m.attendees LIKE ? ESCAPE '\\'\n"
          "OR EXISTS (SELECT 1 FROM segments s WHERE s.meeting_id = m.id AND s.text LIKE ? ESCAPE '\\'))");
      for (int i = 0; i < 4; ++i) filters.params.emplace_back(pattern);
      return count_and_page(db, "meetings m", filters, query);
    }
    if (store.search_index_placed()) {
      auto found = search_by_place(db, query, filters, words);
      if (!found) return std::move(found).take_error();
      if (auto* page = std::get_if<NotePage>(&*found)) return std::move(*page);
      // Rows written where they do not belong: read the slow way until the upkeep places them.
      store.set_search_index_placed(false);
    }
    return search_by_id(db, query, std::move(filters), words);
  });
}

Result<FolderList> list_folders(NotesStore& store) {
  return store.reading([&](sqlite3* db) -> Result<FolderList> {
    FolderList list;
    auto count = Statement::prepare(db, "SELECT COUNT(*) FROM meetings");
    if (!count) return std::move(count).take_error();
    auto row = count->step();
    if (!row) return std::move(row).take_error();
    auto total = count->column_u32(0);
    if (!total) return std::move(total).take_error();
    list.total = *total;

    auto stmt = Statement::prepare(db,
                                   "SELECT f.id, f.name, (SELECT COUNT(*) FROM meetings m WHERE m.folder_id = f.id)\n"
                                   "FROM folders f ORDER BY f.position, f.created_at");
    if (!stmt) return std::move(stmt).take_error();
    for (;;) {
      auto r = stmt->step();
      if (!r) return std::move(r).take_error();
      if (!*r) return list;
      auto n = stmt->column_u32(2);
      if (!n) return std::move(n).take_error();
      list.folders.push_back({stmt->column_text(0), stmt->column_text(1), *n});
    }
  });
}

Result<std::vector<Person>> list_people(NotesStore& store) {
  return store.reading([&](sqlite3* db) -> Result<std::vector<Person>> {
    auto stmt = Statement::prepare(db,
                                   "SELECT person_key, MAX(name), COUNT(*) FROM note_people\n"
                                   "GROUP BY person_key ORDER BY COUNT(*) DESC, MAX(name) COLLATE NOCASE, person_key");
    if (!stmt) return std::move(stmt).take_error();
    std::vector<Person> people;
    for (;;) {
      auto r = stmt->step();
      if (!r) return std::move(r).take_error();
      if (!*r) return people;
      auto n = stmt->column_u32(2);
      if (!n) return std::move(n).take_error();
      people.push_back({stmt->column_text(0), stmt->column_text(1), *n});
    }
  });
}

}  // namespace velto::notes
