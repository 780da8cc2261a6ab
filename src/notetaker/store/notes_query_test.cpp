// The notes list queries on a real file: filters, pages, sorting, full-text and pattern search.
#include "notetaker/store/notes_query.h"

#include <gtest/gtest.h>

#include <random>

#include "notetaker/store/notes_fixture.h"
#include "support/temp_dir.h"

namespace velto::notes {
namespace {

using testing_support::TempDir;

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
    auto db = open_database(path_.string(), kNotesOpenFlags);
    EXPECT_TRUE(db.ok());
    return std::make_unique<NotesStore>(std::move(*db), false);
  }

  std::vector<std::string> ids(NotesStore& store, NoteQuery q, uint32_t* total = nullptr) {
    auto page = query_notes(store, q);
    EXPECT_TRUE(page.ok()) << (q.search ? *q.search : "") << ": " << (page.ok() ? "" : page.error());
    std::vector<std::string> out;
    if (!page.ok()) return out;
    for (const auto& r : page->rows) out.push_back(r.id);
    if (total) *total = page->total;
    return out;
  }
  std::vector<std::string> search(NotesStore& store, const std::string& text) {
    NoteQuery q;
    q.search = text;
    return ids(store, q);
  }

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

  TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<NotesStore> store_;
};

TEST_F(NotesQuery, FullTextAndPatternSearchAgree) {
  add_search_fixture();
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
  for (const auto& c : cases) {
    EXPECT_EQ(search(*store_, c.search), c.ids) << "full text: " << c.search;
    EXPECT_EQ(search(*pattern, c.search), c.ids) << "pattern: " << c.search;
  }
  uint32_t total = 0;
  EXPECT_EQ(ids(*store_, {}, &total).size(), 3u);
  EXPECT_EQ(total, 3u);
}

// Whatever the user types, the search stays a search: no FTS5 syntax error, no SQL error, and
// the library is unchanged afterwards.
TEST_F(NotesQuery, NoSearchTextChangesTheStatement) {
  add_search_fixture();
  auto pattern = pattern_store();
  const char* pieces[] = {"\"", "'", "*", "^", ":", "(", ")", "-", "+", "NEAR", "AND", "OR", "NOT", "{", "}", ",",
                          "title", "budget", "%", "_", "\\", ";", "--", "/*", "?1", "$x", "@y", "\x01", "é", " ", " "};
  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
    NoteQuery q;
    q.search = text;
    for (NotesStore* store : {store_.get(), pattern.get()}) {
      auto page = query_notes(*store, q);
      ASSERT_TRUE(page.ok()) << text << ": " << page.error();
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
  EXPECT_EQ(search(*store_, "pipe cand"), (std::vector<std::string>{"n2"}));
  EXPECT_EQ(search(*store_, "bud\"get"), (std::vector<std::string>{"n1"}));
  EXPECT_EQ(search(*store_, "budget hiring"), (std::vector<std::string>{}));  // every word must occur
}

TEST_F(NotesQuery, SnippetsOnlyForBodyMatches) {
  add_search_fixture();
  NoteQuery q;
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

TEST_F(NotesQuery, FiltersCombine) {
  add_search_fixture();
  fixture::add_note(*store_, {.id = "n4", .title = "Empty summary", .started_at = 4000, .summary = "", .folder_id = "f1",
                              .source = "file"});
  auto base = [] { return NoteQuery{}; };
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
    if (!c.q.search) {
      EXPECT_EQ(ids(*pattern, c.q), c.ids) << c.name << " (pattern store)";
    }
  }
}

TEST_F(NotesQuery, PagesAndTotals) {
  fixture::exec(*store_,
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 620) "
                "INSERT INTO meetings (id, title, started_at, status) SELECT 'm' || i, 't', i, 'ready' FROM n;");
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
  for (const auto& p : *people) got.push_back(p.key + "=" + p.name + "/" + std::to_string(p.count));
  // zed (2) and amy (2) tie on count and go by name ignoring case; MAX of names compares bytes.
  EXPECT_EQ(got, (std::vector<std::string>{"amy=amy/2", "zed=zed/2", "bea=Bea/1"}));

  auto folders = list_folders(*store_);
  ASSERT_TRUE(folders.ok());
  EXPECT_EQ(folders->total, 3u);
  EXPECT_TRUE(folders->folders.empty());
}

}  // namespace
}  // namespace velto::notes
