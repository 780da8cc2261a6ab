#include "notetaker/store/notes_query.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "notetaker/store/person_identity.h"
#include "notetaker/store/text_fold.h"

namespace velto::notes {
namespace {

const char* order_by(NoteSort sort) {
  switch (sort) {
    case NoteSort::Oldest: return "m.started_at ASC";
    case NoteSort::Longest: return "m.duration_ms DESC, m.started_at DESC";
    case NoteSort::Title: return "m.title COLLATE NOCASE ASC, m.started_at DESC";
    case NoteSort::Newest: break;
  }
  return "m.started_at DESC";
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// True when the title and people already show every search word, so no snippet is needed.
bool title_and_people_show(const NoteRow& row, const std::vector<std::string>& tokens) {
  std::string shown = row.title + " " + join(row.attendees, " ");
  std::string folded = fold_text(shown);
  return std::all_of(tokens.begin(), tokens.end(),
                     [&](const std::string& t) { return folded.find(t) != std::string::npos; });
}

Status add_snippets(sqlite3* db, const std::string& match, const std::vector<std::string>& tokens, NotePage& page) {
  std::vector<size_t> picked;
  for (size_t i = 0; i < page.rows.size(); ++i)
    if (!title_and_people_show(page.rows[i], tokens)) picked.push_back(i);
  if (picked.empty()) return {};
  std::string marks;
  for (size_t i = 0; i < picked.size(); ++i) marks += i ? ",?" : "?";
  auto stmt = Statement::prepare(db,
                                 "SELECT meeting_id, snippet(notes_fts, -1, char(2), char(3), '…', 14)\n"
                                 "FROM notes_fts WHERE notes_fts MATCH ? AND meeting_id IN (" + marks + ")");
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

}  // namespace

Result<NotePage> query_notes(NotesStore& store, const NoteQuery& query) {
  return store.locked([&](sqlite3* db) -> Result<NotePage> {
    std::vector<std::string> conditions;
    std::vector<SqlValue> params;
    std::string from = "meetings m";

    if (query.folder && !query.folder->empty()) {
      conditions.push_back("m.folder_id = ?");
      params.emplace_back(*query.folder);
    }
    if (query.person && !query.person->empty()) {
      conditions.push_back("EXISTS (SELECT 1 FROM note_people p WHERE p.meeting_id = m.id AND p.person_key = ?)");
      params.emplace_back(*query.person);
    }
    if (query.has_summary) {
      conditions.push_back(*query.has_summary ? "(m.summary IS NOT NULL AND m.summary != '')"
                                              : "(m.summary IS NULL OR m.summary = '')");
    }
    if (query.source) {
      conditions.push_back("m.source = ?");
      params.emplace_back(std::string(note_source_name(*query.source)));
    }
    if (query.date_from) {
      conditions.push_back("m.started_at >= ?");
      params.emplace_back(*query.date_from);
    }
    if (query.date_to) {
      conditions.push_back("m.started_at < ?");
      params.emplace_back(*query.date_to);
    }

    std::string search = query.search ? trim_unicode(*query.search) : std::string();
    std::vector<std::string> tokens = search.empty() ? std::vector<std::string>() : search_tokens(search);
    std::string match;
    bool full_text = false;
    if (!tokens.empty()) {
      if (store.search_index_ready()) match = fts_match_expression(search);
      if (!match.empty()) {
        full_text = true;
        conditions.insert(conditions.begin(), "notes_fts MATCH ?");
        params.insert(params.begin(), match);
        from = "notes_fts JOIN meetings m ON m.id = notes_fts.meeting_id";
      } else {
        std::string pattern = like_contains_pattern(search);
        conditions.push_back(
            "(m.title LIKE ? ESCAPE '\\' OR m.summary LIKE ? ESCAPE '\\' OR m.attendees LIKE ? ESCAPE '\\'\n"
            "OR EXISTS (SELECT 1 FROM segments s WHERE s.meeting_id = m.id AND s.text LIKE ? ESCAPE '\\'))");
        for (int i = 0; i < 4; ++i) params.emplace_back(pattern);
      }
    }

    std::string where = conditions.empty() ? std::string() : "WHERE " + join(conditions, " AND ");

    NotePage page;
    {
      auto stmt = Statement::prepare(db, "SELECT COUNT(*) FROM " + from + " " + where);
      if (!stmt) return std::move(stmt).take_error();
      if (auto s = stmt->bind_all(params); !s) return make_error(s.error());
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (*row) {
        auto total = stmt->column_u32(0);
        if (!total) return std::move(total).take_error();
        page.total = *total;
      }
    }

    uint32_t limit = query.limit == 0 ? 100 : std::min<uint32_t>(query.limit, 500);
    auto stmt = Statement::prepare(db,
                                   "SELECT m.id, m.title, m.started_at, m.duration_ms, m.status,\n"
                                   "(m.summary IS NOT NULL AND m.summary != ''), m.attendees, m.folder_id, m.source\n"
                                   "FROM " + from + " " + where + "\n" +
                                   "ORDER BY " + order_by(query.sort) + "\n" +
                                   "LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(query.offset));
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind_all(params); !s) return make_error(s.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (!*row) break;
      NoteRow r;
      r.id = stmt->column_text(0);
      r.title = stmt->column_text(1);
      r.started_at = stmt->column_int(2);
      r.duration_ms = stmt->column_int(3);
      r.status = meeting_status_from_text(stmt->column_text(4));
      r.has_summary = stmt->column_int(5) != 0;
      r.attendees = parse_attendees(stmt->column_text(6));
      r.folder_id = stmt->column_optional_text(7);
      r.source = note_source_from_text(stmt->column_text(8));
      page.rows.push_back(std::move(r));
    }

    if (full_text && !page.rows.empty()) {
      if (auto s = add_snippets(db, match, search_tokens(search), page); !s) return make_error(s.error());
    }
    return page;
  });
}

Result<FolderList> list_folders(NotesStore& store) {
  return store.locked([&](sqlite3* db) -> Result<FolderList> {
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
  return store.locked([&](sqlite3* db) -> Result<std::vector<Person>> {
    auto stmt = Statement::prepare(db,
                                   "SELECT person_key, MAX(name), COUNT(*) FROM note_people\n"
                                   "GROUP BY person_key ORDER BY COUNT(*) DESC, MAX(name) COLLATE NOCASE");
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
