// The notes list queries on a real file: filters, pages, sorting, full-text and pattern search.
#include "notetaker/store/notes_query.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/notes_writes.h"
#include "notetaker/store/person_identity.h"
#include "notetaker/store/text_fold.h"
#include "support/temp_dir.h"

namespace velto::notes {
namespace {

using testing_support::TempDir;

// Runs the notes list queries on a SQLite file in a temporary directory and compares ids, totals
// and snippets with fixed expectations. Tests write notes through store_ and read them back with
// query_notes, often a second time through another connection to the same file that is told the
// index is not built or that its rows may be anywhere, so that different search paths answer the
// same question. SetUp has to open the store first, because the other connections open the path it
// leaves behind. NotesSearchAsBefore adds a larger random library and checks each page against
// plain SQL that joined_statements runs on the same data.
class NotesQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = notes_db_path(dir_.path());
    auto opened = open_notes_store(path_);
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = std::move(*opened);
  }

  // A second connection to the same file whose index counts as not built: the pattern search.
  std::unique_ptr<NotesStore> pattern_store() {
    // This opens the file directly, not through open_notes_store, so the tables have to exist
    // already. The false given to NotesStore below is what turns full-text search off for this
    // connection; the index itself stays in the file and store_ goes on using it.
    auto db = open_database(path_.string(), kNotesOpenFlags);
    EXPECT_TRUE(db.ok());
    return std::make_unique<NotesStore>(std::move(*db), false);
  }

  // Returns the ids in the order of the page. A failed query is recorded as a test failure and
  // gives an empty list, and total is then left as the caller set it, so callers start it at 0.
  std::vector<std::string> ids(NotesStore& store, NoteQuery q, uint32_t* total = nullptr) {
    auto page = query_notes(store, q);
    EXPECT_TRUE(page.ok()) << (q.search ? *q.search : "") << ": " << (page.ok() ? "" : page.error());
    std::vector<std::string> out;
    if (!page.ok()) return out;
    for (const auto& r : page->rows) out.push_back(r.id);
    if (total) *total = page->total;
    return out;
  }
  // Searches with the default sort, so expected lists are written newest first.
  std::vector<std::string> search(NotesStore& store, const std::string& text) {
    NoteQuery q;
    q.search = text;
    return ids(store, q);
  }

  // Start times 3000, 2000 and 1000 make n1, n2, n3 the newest-first order. Each note holds text
  // that is awkward to search: an apostrophe, a percent sign, a date, backslashes, typed quotes,
  // and capital NOT and OR. n2 has no summary and n3 no duration, which the filter and sort cases
  // rely on.
  void add_search_fixture() {
    fixture::add_note(*store_, {.id = "n1", .title = "Budget review", .started_at = 3000, .duration_ms = 60'000,
                                .attendees = {"Ann Lee", "bob@x.org"}, .summary = "Spend up 50% on ads",
                                .segments = {{"me", 0, 1, "we said don't cut the marketing budget"}}});
    fixture::add_note(*store_, {.id = "n2", .title = "Hiring sync", .started_at = 2000, .duration_ms = 120'000,
                                .attendees = {"Joanna Smith"},
                                .segments = {{"them", 0, 1, "candidate pipeline for 2026-11-03 start"},
                                             {"me", 5, 6, "logs are in C:\\new\\dir"}}});
    fixture::add_note(*store_, {.id = "n3", .title = "Retro", .started_at = 1000, .summary = "the \"quoted\" idea",
                                .source = "wispr", .segments = {{"me", 0, 1, "NOT doing that again OR maybe"}}});
  }

  // Members are destroyed in reverse order, so store_ closes its connection before dir_ goes.
  TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<NotesStore> store_;
};

TEST_F(NotesQuery, FullTextAndPatternSearchAgree) {
  add_search_fixture();
  // Without a ready index both loops below could take the pattern path and agree without testing
  // anything.
  ASSERT_TRUE(store_->search_index_ready());
  auto pattern = pattern_store();
  struct Case {
    const char* search;
    std::vector<std::string> ids;
  } cases[] = {
      {"budget", {"n1"}},
      {"BUDGET review", {"n1"}},
      {"Ann Lee", {"n1"}},           // people
      {"Joanna", {"n2"}},
      {"2026-11-03", {"n2"}},        // dates
      {"don't", {"n1"}},             // punctuation inside a word
      {"\"quoted\"", {"n3"}},        // quotes typed by the user
      {"C:\\new", {"n2"}},           // backslashes
      {"50%", {"n1"}},
      {"NOT", {"n3"}},               // FTS operators are plain words
      {"OR maybe", {"n3"}},
      {"NEAR(ann lee)", {}},
      {"title:budget", {}},          // no column filters either
      {"'; DROP TABLE meetings; --", {}},
      {"-- ?", {"n1", "n2", "n3"}},  // no words: no filter
      {"   ", {"n1", "n2", "n3"}},
  };
  // One expected list serves both paths. "NEAR(ann lee)" finds nothing because it is read as text
  // and no note has the word near, although n1 has Ann Lee; "title:budget" likewise asks for the
  // word title as well.
  for (const auto& c : cases) {
    EXPECT_EQ(search(*store_, c.search), c.ids) << "full text: " << c.search;
    EXPECT_EQ(search(*pattern, c.search), c.ids) << "pattern: " << c.search;
  }
  // After the search that spells out DROP TABLE, the unfiltered list still has to show all three
  // notes. The size counts the rows of the page and total the rows before paging; here they are
  // equal.
  uint32_t total = 0;
  EXPECT_EQ(ids(*store_, {}, &total).size(), 3u);
  EXPECT_EQ(total, 3u);
}

// Whatever the user types, the search stays a search: no FTS5 syntax error, no SQL error, and
// the library is unchanged afterwards.
TEST_F(NotesQuery, NoSearchTextChangesTheStatement) {
  add_search_fixture();
  auto pattern = pattern_store();
  // Quotes, operators, column names, LIKE wildcards, comment marks and parameter names, each with
  // a meaning in FTS5 or SQL if it got into the statement unquoted. The space is listed twice, so
  // it is drawn twice as often and splits the text into words more often.
  const char* pieces[] = {"\"", "'", "*", "^", ":", "(", ")", "-", "+", "NEAR", "AND", "OR", "NOT", "{", "}", ",",
                          "title", "budget", "%", "_", "\\", ";", "--", "/*", "?1", "$x", "@y", "\x01", "é", " ", " "};
  // The fixed seed gives the same 400 texts on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i) {
    std::string text;
    // One to eight pieces of at most six characters make at most 48 characters, far inside the
    // bounds on a search, so a refusal for length or word count can't be the cause of a failure
    // here.
    int n = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
    NoteQuery q;
    q.search = text;
    for (NotesStore* store : {store_.get(), pattern.get()}) {
      auto page = query_notes(*store, q);
      ASSERT_TRUE(page.ok()) << text << ": " << page.error();
      // A search can only narrow the list, so more than the three stored notes would mean that the
      // text had changed the query or that a note was counted twice.
      EXPECT_LE(page->total, 3u) << text;
    }
  }
  uint32_t total = 0;
  EXPECT_EQ(ids(*store_, {}, &total).size(), 3u);
  EXPECT_EQ(total, 3u);
}

TEST_F(NotesQuery, FullTextMatchesWordPrefixesAndAccents) {
  add_search_fixture();
  fixture::add_note(*store_, {.id = "cafe", .title = "Café planning", .started_at = 500});
  EXPECT_EQ(search(*store_, "cafe"), (std::vector<std::string>{"cafe"}));
  EXPECT_EQ(search(*store_, "CAFÉ"), (std::vector<std::string>{"cafe"}));
  // Both words are prefixes and stand in the other order than in the note, which says "candidate
  // pipeline".
  EXPECT_EQ(search(*store_, "pipe cand"), (std::vector<std::string>{"n2"}));
  // The typed quote does not split the word: n1 has budget but no word beginning with "get", so it
  // is found only if the two halves are read as one.
  EXPECT_EQ(search(*store_, "bud\"get"), (std::vector<std::string>{"n1"}));
  EXPECT_EQ(search(*store_, "budget hiring"), (std::vector<std::string>{}));  // every word must occur
}

TEST_F(NotesQuery, SnippetsOnlyForBodyMatches) {
  add_search_fixture();
  NoteQuery q;
  // The transcript of n1 has the word too, but a snippet is left out when the title already shows
  // it.
  q.search = "budget";
  auto page = query_notes(*store_, q);
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_FALSE(page->rows[0].snippet) << "title shows the word";

  q.search = "marketing";
  page = query_notes(*store_, q);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->rows.size(), 1u);
  ASSERT_TRUE(page->rows[0].snippet);
  // The bytes 2 and 3 enclose the matched word, the same marks that joined_statements passes to
  // snippet().
  EXPECT_NE(page->rows[0].snippet->find("\x02marketing\x03"), std::string::npos) << *page->rows[0].snippet;

  q.search = "ann";  // shown by the attendees
  page = query_notes(*store_, q);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_FALSE(page->rows[0].snippet);

  auto pattern = pattern_store();
  q.search = "marketing";
  page = query_notes(*pattern, q);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_FALSE(page->rows[0].snippet) << "pattern search gives no snippets";
}

// n4 has an empty summary, not a missing one, and must count as having none.
TEST_F(NotesQuery, FiltersCombine) {
  add_search_fixture();
  fixture::add_note(*store_, {.id = "n4", .title = "Empty summary", .started_at = 4000, .summary = "", .folder_id = "f1",
                              .source = "file"});
  auto base = [] { return NoteQuery{}; };
  // With Longest, n2 (120,000 ms) comes before n1 (60,000 ms); n4 and n3 were given no duration,
  // tie, and fall back to newest first. In the last case n1 has "the" but starts at 3000, which
  // the exclusive date_to leaves out. n2 is in range and has the speaker "them", yet isn't found,
  // so the speaker is not part of the searched text.
  struct Case {
    const char* name;
    NoteQuery q;
    std::vector<std::string> ids;
  } cases[] = {
      {"has summary", [&] { auto q = base(); q.has_summary = true; return q; }(), {"n1", "n3"}},
      {"no summary", [&] { auto q = base(); q.has_summary = false; return q; }(), {"n4", "n2"}},
      {"source", [&] { auto q = base(); q.source = NoteSource::Wispr; return q; }(), {"n3"}},
      {"folder", [&] { auto q = base(); q.folder = "f1"; return q; }(), {"n4"}},
      {"empty folder is no filter", [&] { auto q = base(); q.folder = ""; return q; }(), {"n4", "n1", "n2", "n3"}},
      {"person", [&] { auto q = base(); q.person = "joanna smith"; return q; }(), {"n2"}},
      {"person is not normalised", [&] { auto q = base(); q.person = "Joanna Smith"; return q; }(), {}},
      {"from inclusive", [&] { auto q = base(); q.date_from = 2000; return q; }(), {"n4", "n1", "n2"}},
      {"to exclusive", [&] { auto q = base(); q.date_to = 2000; return q; }(), {"n3"}},
      {"oldest", [&] { auto q = base(); q.sort = NoteSort::Oldest; return q; }(), {"n3", "n2", "n1", "n4"}},
      {"longest", [&] { auto q = base(); q.sort = NoteSort::Longest; return q; }(), {"n2", "n1", "n4", "n3"}},
      {"title", [&] { auto q = base(); q.sort = NoteSort::Title; return q; }(), {"n1", "n4", "n2", "n3"}},
      {"search and date", [&] { auto q = base(); q.search = "the"; q.date_to = 3000; return q; }(), {"n3"}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ids(*store_, c.q), c.ids) << c.name;
    auto pattern = pattern_store();
    // Without a search the state of the index must make no difference, so the pattern store has to
    // give the same list.
    if (!c.q.search) {
      EXPECT_EQ(ids(*pattern, c.q), c.ids) << c.name << " (pattern store)";
    }
  }
}

TEST_F(NotesQuery, PagesAndTotals) {
  // Inserts rows straight into meetings, with i as both the number in the id and the start time,
  // so m620 is the newest and position k from the top, counted from 0, is m(620 - k).
  fixture::exec(*store_,
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 620) "
                "INSERT INTO meetings (id, title, started_at, status) SELECT 'm' || i, 't', i, 'ready' FROM n;");
  // A limit of 0 means 100 rows and a limit above 500 is cut to 500. Offset 615 leaves 620 - 615 =
  // 5 rows, beginning with m5. An offset past the end gives an empty page without an error, and
  // the total stays 620.
  struct Case {
    uint32_t limit, offset;
    size_t rows;
    const char* first;
  } cases[] = {{0, 0, 100, "m620"}, {1000, 0, 500, "m620"}, {10, 615, 5, "m5"}, {10, 700, 0, ""}};
  for (const auto& c : cases) {
    NoteQuery q;
    q.limit = c.limit;
    q.offset = c.offset;
    uint32_t total = 0;
    auto got = ids(*store_, q, &total);
    EXPECT_EQ(total, 620u);
    ASSERT_EQ(got.size(), c.rows) << c.limit << "/" << c.offset;
    if (!got.empty()) {
      EXPECT_EQ(got[0], c.first);
    }
  }
}

TEST_F(NotesQuery, StoredOddValuesReadLeniently) {
  // Written with plain SQL so that the row can hold a status and source the reader doesn't know
  // and attendees that aren't JSON. One such row must not fail the whole page: it is listed with
  // fallback values and no attendees.
  fixture::exec(*store_,
                "INSERT INTO meetings (id, title, started_at, status, attendees, source) "
                "VALUES ('odd', 't', 1, 'exploded', 'not json', 'granola')");
  auto page = query_notes(*store_, {});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0].status, MeetingStatus::Failed);
  EXPECT_EQ(page->rows[0].source, NoteSource::Velto);
  EXPECT_TRUE(page->rows[0].attendees.empty());
}

TEST_F(NotesQuery, PeopleAndFolders) {
  fixture::add_note(*store_, {.id = "a", .title = "t", .attendees = {"zed", "Bea"}});
  fixture::add_note(*store_, {.id = "b", .title = "t", .attendees = {"ZED", "amy"}});
  fixture::add_note(*store_, {.id = "c", .title = "t", .attendees = {"Amy"}});
  auto people = list_people(*store_);
  ASSERT_TRUE(people.ok());
  std::vector<std::string> got;
  // Each person becomes key=name/count in one string, so a mismatch shows all three parts and the
  // order together.
  for (const auto& p : *people) got.push_back(p.key + "=" + p.name + "/" + std::to_string(p.count));
  // zed (2) and amy (2) tie on count and go by name ignoring case; MAX of names compares bytes.
  EXPECT_EQ(got, (std::vector<std::string>{"amy=amy/2", "zed=zed/2", "bea=Bea/1"}));

  // The total counts notes, not folders: three notes exist and no folder does.
  auto folders = list_folders(*store_);
  ASSERT_TRUE(folders.ok());
  EXPECT_EQ(folders->total, 3u);
  EXPECT_TRUE(folders->folders.empty());

  // Two people of one name (and count) come by their keys.
  fixture::add_note(*store_, {.id = "d", .title = "t", .attendees = {"bea@x.org"}});
  // The address has no name of its own, so "Bea" is made from the part before the @. Its key stays
  // the whole address, so it is a second person beside "bea" and sorts after it, the shorter key
  // being its prefix.
  people = list_people(*store_);
  ASSERT_TRUE(people.ok());
  got.clear();
  for (const auto& p : *people) got.push_back(p.key + "=" + p.name + "/" + std::to_string(p.count));
  EXPECT_EQ(got, (std::vector<std::string>{"amy=amy/2", "zed=zed/2", "bea=Bea/1", "bea@x.org=Bea/1"}));
}

// The page the notes list got from the statements it ran before searches read the index by
// place: the index joined to the notes by id, counted and paged by SQLite, snippets from FTS5's
// own snippet() for the rows whose title and people do not show every word.
struct JoinedPage {
  uint32_t total = 0;
  std::vector<std::string> ids;
  // Runs parallel to ids, one entry for each; an empty entry means that the row has no snippet.
  std::vector<std::optional<std::string>> snippets;
  // Compares total, order of ids and snippets at once, so a single EXPECT_EQ covers the whole
  // page.
  bool operator==(const JoinedPage&) const = default;
};

// GoogleTest finds this operator by argument type and prints readable pages when a comparison
// fails.
std::ostream& operator<<(std::ostream& out, const JoinedPage& p) {
  out << "total " << p.total << ":";
  for (size_t i = 0; i < p.ids.size(); ++i) out << " " << p.ids[i] << (p.snippets[i] ? "[" + *p.snippets[i] + "]" : "");
  return out;
}

// Needs q.search to be set. Limit and offset go into the SQL as they are, without the default of
// 100 or the cap at 500 that query_notes applies, so the cases have to keep the limit from 1 to
// 500. A case that filters by source or date_to needs its condition added here too.
JoinedPage joined_statements(sqlite3* db, const NoteQuery& q) {
  // Conditions and params grow together: the nth question mark takes the nth value, so a condition
  // with a placeholder must push its value at the same time. The match expression stays first
  // because the snippet statement below reads it back as params[0].
  std::vector<std::string> conditions{"notes_fts MATCH ?"};
  std::vector<SqlValue> params{fts_match_expression(*q.search)};
  if (q.folder) {
    conditions.push_back("m.folder_id = ?");
    params.emplace_back(*q.folder);
  }
  if (q.person) {
    conditions.push_back("EXISTS (SELECT 1 FROM note_people p WHERE p.meeting_id = m.id AND p.person_key = ?)");
    params.emplace_back(*q.person);
  }
  if (q.has_summary) conditions.push_back("(m.summary IS NOT NULL AND m.summary != '')");
  if (q.date_from) {
    conditions.push_back("m.started_at >= ?");
    params.emplace_back(*q.date_from);
  }
  std::string where = "WHERE ";
  for (size_t i = 0; i < conditions.size(); ++i) where += (i ? " AND " : "") + conditions[i];
  const std::string from = " FROM notes_fts JOIN meetings m ON m.id = notes_fts.meeting_id ";
  // Longest and Title fall back to the newest note on a tie. No two notes of the library share a
  // start time, so each order is complete and the pages can be compared row by row.
  const char* order = q.sort == NoteSort::Oldest    ? "m.started_at ASC"
                      : q.sort == NoteSort::Longest ? "m.duration_ms DESC, m.started_at DESC"
                      : q.sort == NoteSort::Title   ? "m.title COLLATE NOCASE ASC, m.started_at DESC"
                                                    : "m.started_at DESC";
  JoinedPage page;
  // Counts with the same joins and conditions but without LIMIT, so the total covers all pages.
  auto count = Statement::prepare(db, "SELECT COUNT(*)" + from + where);
  EXPECT_TRUE(count.ok() && count->bind_all(params).ok() && count->step().ok());
  page.total = static_cast<uint32_t>(count->column_int(0));
  auto rows = Statement::prepare(db, "SELECT m.id, m.title, m.attendees" + from + where + " ORDER BY " + order +
                                         " LIMIT " + std::to_string(q.limit) + " OFFSET " + std::to_string(q.offset));
  EXPECT_TRUE(rows.ok() && rows->bind_all(params).ok());
  std::vector<std::string> shown;
  while (*rows->step()) {
    page.ids.push_back(rows->column_text(0));
    std::string people;
    for (const auto& a : parse_attendees(rows->column_text(2))) people += " " + a;
    // Each attendee was added with a space in front, and substr(1) drops the first one. Without
    // attendees the string is empty and substr(1) would throw, hence the test. Folding lets the
    // folded search tokens be compared with it directly.
    shown.push_back(fold_text(rows->column_text(1) + " " + (people.empty() ? "" : people.substr(1))));
  }
  page.snippets.resize(page.ids.size());
  auto snippet = Statement::prepare(db,
                                    "SELECT snippet(notes_fts, -1, char(2), char(3), '…', 14) FROM notes_fts "
                                    "WHERE notes_fts MATCH ?1 AND meeting_id = ?2");
  EXPECT_TRUE(snippet.ok());
  const auto tokens = search_tokens(*q.search);
  for (size_t i = 0; i < page.ids.size(); ++i) {
    // A row gets no snippet when its title and people contain every token, even inside a longer
    // word. For "ann budget", a note titled "budget 5" with Ann Lee is skipped, while one titled
    // "launch 5" with her gets a snippet.
    if (std::all_of(tokens.begin(), tokens.end(),
                    [&](const std::string& t) { return shown[i].find(t) != std::string::npos; }))
      continue;
    // The statement is used again for each row, and SQLite refuses new bindings on one that has
    // been stepped and not reset.
    sqlite3_reset(snippet->get());
    EXPECT_TRUE(snippet->bind_all({std::get<std::string>(params[0]), page.ids[i]}).ok());
    if (*snippet->step()) page.snippets[i] = snippet->column_text(0);
  }
  return page;
}

// Brings a page from query_notes into the form of joined_statements; a failed query gives an empty
// page besides its own test failure.
JoinedPage as_joined(const Result<NotePage>& page) {
  JoinedPage out;
  EXPECT_TRUE(page.ok()) << (page.ok() ? "" : page.error());
  if (!page.ok()) return out;
  out.total = page->total;
  for (const auto& r : page->rows) {
    out.ids.push_back(r.id);
    out.snippets.push_back(r.snippet);
  }
  return out;
}

// A library large enough that a common word is ordered by walking the notes and a rare one by
// looking its few notes up, read with its rows at their places and, from a second connection,
// with the rows treated as being anywhere.
class NotesSearchAsBefore : public NotesQuery {
 protected:
  void SetUp() override {
    // The base opens store_, which everything below writes to.
    NotesQuery::SetUp();
    // "al" is both a word and a prefix of "alpha", and "Élan" tests accent folding. The remainders
    // taken below (10, 6 and 4) are the lengths of these lists and must change with them.
    const char* words[] = {"budget", "launch", "pricing", "alpha", "al", "Élan", "review", "the", "a", "plan"};
    const char* gaps[] = {" ", " ", " ", ". ", ", ", ": "};
    const char* people[] = {"Ann Lee", "Bob Stone", "Joanna Smith", "Élise Durand"};
    // All notes draw from this one generator, so an added or removed draw changes every note after
    // it.
    std::mt19937 rng(11);
    fixture::exec(*store_, "INSERT INTO folders (id, name, created_at) VALUES ('f1', 'Clients', 1)");
    // Skips the wait for the disk on each of the 700 writes; the file is not kept after the test.
    fixture::exec(*store_, "PRAGMA synchronous = OFF");
    for (int i = 0; i < 700; ++i) {
      fixture::FixtureNote note;
      note.id = "n" + std::to_string(i);
      note.title = std::string(words[rng() % 10]) + " " + std::to_string(i % 37);
      // 7,919 and 700 share no factor, so i * 7,919 % 700 takes each value from 0 to 699 once.
      // Notes 0, 1, 2, 3 and 4 start at 1,000,000, 1,219,000, 1,438,000, 1,657,000 and 1,176,000.
      // The date_from of 1,400,000 in the test therefore keeps 300 notes.
      note.started_at = 1'000'000 + int64_t{i} * 7'919 % 700 * 1'000;  // every start its own, out of order
      note.duration_ms = static_cast<int64_t>(rng() % 5) * 60'000;
      note.attendees = {people[rng() % 4]};
      if (rng() % 3) note.summary = std::string("About the ") + words[rng() % 10] + ".";
      if (rng() % 5 == 0) note.folder_id = "f1";
      // The bound is drawn anew on each pass: a first line is always written, a second five times
      // in six, and a seventh never. The word loop inside works the same way, with 4 to 33 words
      // in a line.
      for (int seg = 0; seg < 1 + static_cast<int>(rng() % 6); ++seg) {
        std::string text;
        for (int w = 0; w < 4 + static_cast<int>(rng() % 30); ++w)
          text += std::string(words[rng() % 10]) + gaps[rng() % 6];
        note.segments.push_back({"me", seg * 1'000, seg * 1'000 + 900, text});
      }
      // Neither "quillfeather" nor "invoice" is in the word list, so searches for them find this
      // one note among 700.
      if (i == 333) note.segments.push_back({"them", 9'000, 9'500, "the one quillfeather invoice"});
      fixture::add_note(*store_, note);
    }
  }
};

TEST_F(NotesSearchAsBefore, IdsOrderTotalsAndSnippetsAreThoseOfTheJoinedStatements) {
  // If the rows were not at their places, the first comparison below would no longer cover that
  // way of reading the index.
  ASSERT_TRUE(store_->search_index_placed());
  auto db = open_database(path_.string(), kNotesOpenFlags);
  ASSERT_TRUE(db.ok());
  // The index counts as built, but its rows are not taken to be at the places of their notes, so
  // the search has to find the notes another way.
  NotesStore anywhere(std::move(*db), true, false);
  struct Case {
    const char* search;
    NoteSort sort = NoteSort::Newest;
    uint32_t limit = 20, offset = 0;
    std::optional<std::string> person = std::nullopt, folder = std::nullopt;
    std::optional<int64_t> date_from = std::nullopt;
    std::optional<bool> has_summary = std::nullopt;
  } cases[] = {
      {"budget"},
      {"budget", NoteSort::Oldest, 50, 40},
      {"pricing launch", NoteSort::Longest},
      {"pri", NoteSort::Title, 500},
      {"al", NoteSort::Newest, 30, 600},
      {"elan review"},
      {"ÉLAN", NoteSort::Newest, 10, 0, "joanna smith"},
      {"the plan", NoteSort::Newest, 25, 0, std::nullopt, "f1"},
      {"budget", NoteSort::Newest, 20, 0, std::nullopt, std::nullopt, 1'400'000, true},
      {"quillfeather"},
      {"invoice quill"},
      {"ann budget"},
      {"nothingatall"},
  };
  for (const auto& c : cases) {
    NoteQuery q;
    q.search = c.search;
    q.sort = c.sort;
    q.limit = c.limit;
    q.offset = c.offset;
    q.person = c.person;
    q.folder = c.folder;
    q.date_from = c.date_from;
    q.has_summary = c.has_summary;
    // The expected page is read through the same connection and finished before query_notes runs.
    JoinedPage expected = store_->locked([&](sqlite3* raw) { return joined_statements(raw, q); });
    EXPECT_EQ(as_joined(query_notes(*store_, q)), expected) << c.search << " (rows at their places)";
    EXPECT_EQ(as_joined(query_notes(anywhere, q)), expected) << c.search << " (rows anywhere)";
  }
  // A word typed twice finds what it finds once.
  NoteQuery once, twice;
  once.search = "launch";
  // Differs in case as well as in number, so words have to be folded before repeats are dropped.
  // The whole page is compared, snippets included.
  twice.search = "launch LAUNCH launch";
  EXPECT_EQ(as_joined(query_notes(*store_, twice)), as_joined(query_notes(*store_, once)));
}

TEST_F(NotesQuery, TooManyDifferentWordsAreRefused) {
  add_search_fixture();
  std::string words, repeated;
  // The <= makes 33 words, one over the bound. In repeated they are all the same word and count as
  // one, so only the list of different words is refused.
  for (size_t i = 0; i <= kMaxSearchWords; ++i) {
    words += " budget" + std::to_string(i);
    repeated += " budget";
  }
  NoteQuery q;
  q.search = repeated;
  EXPECT_EQ(ids(*store_, q), (std::vector<std::string>{"n1"}));
  q.search = words;
  auto page = query_notes(*store_, q);
  // No note has a word such as "budget0", so a search that ran would give an empty page; the
  // refusal has to be an error that the user can tell from finding nothing.
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.code(), ErrorCode::InvalidArgument);
  EXPECT_EQ(page.error(), "The search has 33 different words; search for at most 32.");
}

// A search is bounded by what it costs: the tokens its words make (one word "a.a.a…" is a phrase
// of as many tokens) and its characters, refused with a message that says so on every path; a
// search within the bounds finds what it finds.
TEST_F(NotesQuery, ASearchOfTooManyTokensOrCharactersIsRefusedOnEveryPath) {
  add_search_fixture();
  const auto dotted = fixture::dotted_word;
  fixture::add_note(*store_, {.id = "dots",
                              .title = "Dots",
                              .started_at = 5'000,
                              .segments = {{"me", 0, 1, "x " + dotted(kMaxSearchTokens) + " y"}}});
  // 32 different words of two tokens each: the most of both bounds at once.
  std::string pairs;
  // Each word, such as "w0.x", splits into two tokens: 32 * 2 = 64. Adding ".x" to the last word
  // keeps 32 words but makes 65 tokens.
  for (size_t i = 0; i < kMaxSearchWords; ++i) pairs += " w" + std::to_string(i) + ".x";
  std::string accented;
  // "é" takes two bytes in UTF-8, so this text is within the bound only if characters are counted,
  // not bytes.
  for (size_t i = 0; i < kMaxSearchCharacters; ++i) accented += "é";
  auto pattern = pattern_store();
  std::string meetings = "meeting";
  while (meetings.size() < 800'000) meetings += "-meeting";
  // Three cases reach 65 in different ways: one word of 65 tokens, words of 40 and 25, and 32
  // pairs with one token more.
  const std::string too_many_tokens =
      "The search has 65 words and numbers once split at its punctuation; search for at most 64.";
  using Ids = std::vector<std::string>;
  // dotted(400) has 799 characters and so is refused for its tokens. dotted(4'000) passes both
  // bounds and must name its 7,999 characters, so the length is checked before the tokens are
  // counted. The 40-token word given three times, once with a capital, counts as 40 and not 120.
  struct Case {
    std::string name, search;
    Ids ids;                             // when searched
    std::string refusal;                 // when refused
    std::optional<Ids> by_pattern = {};  // when the pattern search finds other notes
  } cases[] = {
      {"one word of the most tokens", dotted(kMaxSearchTokens), {"dots"}, ""},
      {"one word of a token more", dotted(kMaxSearchTokens + 1), {}, too_many_tokens},
      {"a word of hundreds of tokens",
       dotted(400),
       {},
       "The search has 400 words and numbers once split at its punctuation; search for at most 64."},
      // The pattern search looks for the text as a whole.
      {"words repeated count once", dotted(40) + " " + dotted(40) + " A" + dotted(40).substr(1), {"dots"}, "", Ids{}},
      {"words that together pass the bound", dotted(40) + " " + dotted(25), {}, too_many_tokens},
      {"32 words of two tokens", pairs, {}, ""},
      {"a token more than 32 words of two", pairs + ".x", {}, too_many_tokens},
      {"the most characters", accented, {}, ""},
      {"a character more", accented + "e", {}, "The search has 1001 characters; search for at most 1000."},
      {"a word of thousands of tokens", dotted(4'000), {}, "The search has 7999 characters; search for at most 1000."},
      {"one word of 800,000 characters",
       meetings,
       {},
       "The search has " + std::to_string(meetings.size()) + " characters; search for at most 1000."},
      {"punctuation alone is no search", std::string(999, '-'), {"dots", "n1", "n2", "n3"}, ""},
  };
  for (const auto& c : cases) {
    for (NotesStore* store : {store_.get(), pattern.get()}) {
      SCOPED_TRACE(c.name + (store == pattern.get() ? " (pattern)" : " (index)"));
      NoteQuery q;
      q.search = c.search;
      auto page = query_notes(*store, q);
      if (c.refusal.empty()) {
        ASSERT_TRUE(page.ok()) << page.error();
        std::vector<std::string> found;
        for (const auto& r : page->rows) found.push_back(r.id);
        // by_pattern replaces ids only for the pattern store and only where a case sets it; an
        // empty list there is an expectation too.
        EXPECT_EQ(found, store == pattern.get() && c.by_pattern ? *c.by_pattern : c.ids);
      } else {
        ASSERT_FALSE(page.ok());
        EXPECT_EQ(page.code(), ErrorCode::InvalidArgument);
        EXPECT_EQ(page.error(), c.refusal);
      }
    }
  }
}

// Notes that tie on every key of the sort keep one order, the one they were written in (the last
// first, or the first first when oldest first), on every path a list takes: the listing, a
// folder, the full-text index with its rows at their places or anywhere, the pattern search, and
// page by page.
TEST_F(NotesQuery, NotesThatTieKeepTheOrderTheyWereWrittenInOnEveryPathAndPage) {
  fixture::exec(*store_, "INSERT INTO folders (id, name, created_at) VALUES ('f1', 'Clients', 1)");
  // The order of writing is neither the order of the ids nor its reverse, so a tie broken by id
  // would be noticed.
  for (const char* id : {"b", "d", "a", "c"})
    fixture::add_note(*store_, {.id = id,
                                .title = "Same call",
                                .started_at = 5'000,
                                .duration_ms = 60'000,
                                .folder_id = "f1",
                                .segments = {{"me", 0, 1, "the same words"}}});
  auto db = open_database(path_.string(), kNotesOpenFlags);
  ASSERT_TRUE(db.ok());
  NotesStore anywhere(std::move(*db), true, false);
  auto pattern = pattern_store();
  const std::vector<std::string> last_first{"c", "a", "d", "b"}, first_first{"b", "d", "a", "c"};
  struct Path {
    const char* name;
    NotesStore* store;
    std::optional<std::string> search, folder;
  } paths[] = {
      {"listing", store_.get(), std::nullopt, std::nullopt},
      {"folder", store_.get(), std::nullopt, "f1"},
      {"index, rows at their places", store_.get(), "same", std::nullopt},
      {"index, rows at their places, in a folder", store_.get(), "words", "f1"},
      {"index, rows anywhere", &anywhere, "same", std::nullopt},
      {"pattern", pattern.get(), "same", std::nullopt},
      {"pattern in a folder", pattern.get(), "same", "f1"},
  };
  for (const auto& path : paths) {
    for (NoteSort sort : {NoteSort::Newest, NoteSort::Oldest, NoteSort::Longest, NoteSort::Title}) {
      SCOPED_TRACE(std::string(path.name) + ", sort " + std::to_string(static_cast<int>(sort)));
      // Only Oldest lists the first written first. Title sorts upwards as well but still puts the
      // last written first on a tie.
      const auto& want = sort == NoteSort::Oldest ? first_first : last_first;
      NoteQuery q;
      q.search = path.search;
      q.folder = path.folder;
      q.sort = sort;
      EXPECT_EQ(ids(*path.store, q), want);
      // Every page is a query of its own, so an order that varied between queries would repeat one
      // note and lose another. Size 1 cuts between all the tied notes, and size 3 ends with a
      // short page of one.
      for (uint32_t size : {1u, 3u}) {
        std::vector<std::string> paged;
        q.limit = size;
        for (q.offset = 0; q.offset < want.size(); q.offset += size)
          for (auto& id : ids(*path.store, q)) paged.push_back(id);
        EXPECT_EQ(paged, want) << "pages of " << size;
      }
    }
  }
}

// Capitals fold from A to Z on every path, in the words found and in the test of whether the title
// and people already show them; "%" and "_" only match themselves in the pattern search (the
// index reads "5%" as the word 5, which 50 begins with).
TEST_F(NotesQuery, CapitalsFoldAndLikeWildcardsAreLiteralOnEveryPath) {
  fixture::add_note(*store_, {.id = "zack",
                              .title = "Zoom call with Zack",
                              .started_at = 4'000,
                              .attendees = {"Zed Quinn"},
                              .segments = {{"me", 0, 1, "the Zebra crossing at ZONE 9"}}});
  // This note and the next are a pair: as LIKE wildcards, "a_b" would also match "axb" and "5%"
  // would also match "50", so the pattern search would return both.
  fixture::add_note(
      *store_,
      {.id = "under", .title = "file a_b.txt", .started_at = 3'000, .segments = {{"me", 0, 1, "up 5% on ads"}}});
  fixture::add_note(
      *store_, {.id = "axb", .title = "file axb.txt", .started_at = 2'000, .segments = {{"me", 0, 1, "up 50 on ads"}}});
  auto pattern = pattern_store();
  using Ids = std::vector<std::string>;
  struct Case {
    const char* search;
    Ids full_text, by_pattern;
    // In the last case the literal is cut in two after the 2, because a hex escape takes in every
    // hex digit that follows and "\x025" would be read as one character.
    std::optional<std::string> snippet;  // of the first row found in the index
  } cases[] = {
      {"zack", {"zack"}, {"zack"}, std::nullopt},  // the title shows it
      {"ZACK", {"zack"}, {"zack"}, std::nullopt},
      {"zed quinn", {"zack"}, {"zack"}, std::nullopt},
      {"zebra", {"zack"}, {"zack"}, "the \x02Zebra\x03 crossing at ZONE 9"},
      {"zone", {"zack"}, {"zack"}, "the Zebra crossing at \x02ZONE\x03 9"},
      {"a_b", {"under"}, {"under"}, std::nullopt},
      {"5%",
       {"under", "axb"},
       {"under"},
       "up \x02"
       "5\x03% on ads"},
  };
  for (const auto& c : cases) {
    NoteQuery q;
    q.search = c.search;
    auto page = query_notes(*store_, q);
    ASSERT_TRUE(page.ok()) << c.search << ": " << page.error();
    Ids found;
    for (const auto& r : page->rows) found.push_back(r.id);
    EXPECT_EQ(found, c.full_text) << "full text: " << c.search;
    if (!page->rows.empty()) {
      // Also checks that no snippet is given when the title or the people already show the words,
      // whatever the case they were typed in.
      EXPECT_EQ(page->rows[0].snippet, c.snippet) << c.search;
    }
    EXPECT_EQ(search(*pattern, c.search), c.by_pattern) << "pattern: " << c.search;
  }
}

}  // namespace
}  // namespace velto::notes
