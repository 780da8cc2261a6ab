// The four note tools against a fixture data folder, answers compared as written to clients.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "mcp/mcp_fixture.h"
#include "mcp/note_tools.h"
#include "mcp/tool_registry.h"
#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/notes_query.h"
#include "support/temp_dir.h"

namespace velto::mcp {
namespace {

using testing_support::TempDir;

// gtest builds a new fixture object for each test, so each one gets its own dir_ and its own copy
// of the fixture notes. A test may add notes without changing the totals another test expects.
class NoteTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // TZ belongs to the whole process, and tzset makes the C library read it again. The expected
    // "started" texts and the day bounds of from and to depend on this zone.
    setenv("TZ", fixture::kFixtureZone, 1);
    tzset();
  }
  static void TearDownTestSuite() {
    // Suites that run later in the same process see UTC, whatever zone was set before this one.
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void SetUp() override { fixture::write_notes(dir_.path()); }

  // The text a client receives: compact JSON on success, the message on a tool error.
  std::string call(const std::string& tool, const std::string& arguments_json) {
    // Malformed JSON in a test makes parse throw, which fails that test rather than reaching the
    // tool.
    auto outcome = call_tool(dir_.path(), tool, json::parse(arguments_json));
    return outcome.ok() ? dump_compact(*outcome.value) : "ERROR " + outcome.error;
  }
  // Reduces an answer to the ids in the order returned. A tool error comes back as the only
  // element, so one table can hold both expected ids and expected messages.
  std::vector<std::string> note_ids(const std::string& arguments_json) {
    auto text = call("search_notes", arguments_json);
    std::vector<std::string> ids;
    if (text.rfind("ERROR", 0) == 0) return {text};
    auto result = json::parse(text);
    for (const auto& n : result["notes"]) ids.push_back(n["id"]);
    return ids;
  }

  TempDir dir_;
};

// Numbered in the order search_notes returns them, and the expected lists below rely on that
// order.
constexpr const char* kN1 = "20261103-130500-a1b2";
constexpr const char* kN2 = "20261102-080000-0001";
constexpr const char* kN3 = "20261025-233000-0002";
constexpr const char* kN4 = "wispr-42";

TEST_F(NoteTools, SearchNotesDefaultsAndNoteShape) {
  auto result = json::parse(call("search_notes", "{}"));
  EXPECT_EQ(result["total"], 4);
  EXPECT_EQ(result["offset"], 0);
  ASSERT_EQ(result["notes"].size(), 4u);
  // Comparing the whole text also pins the key order, the explicit null for match and the absence
  // of extra keys.
  EXPECT_EQ(dump_compact(result["notes"][0]),
            R"({"has_summary":true,"id":"20261103-130500-a1b2","match":null,"minutes":31,)"
            R"("people":["Ann Lee <ann@x.org>","Joanna Smith"],"source":"velto","started":"2026-11-03 14:05 +01:00",)"
            R"("title":"Budget review"})");
  EXPECT_EQ(result["notes"][1]["minutes"], 0);  // 29,999 ms rounds down
  EXPECT_EQ(result["notes"][3]["source"], "wispr");
  EXPECT_EQ(result["notes"][3]["has_summary"], false);  // empty summary
}

TEST_F(NoteTools, SearchNotesArguments) {
  // Limits that are not whole non-negative numbers fall back to the default, which here has room
  // for all four notes, while 0 counts as 1. The offset 99999999999 is capped at 4,294,967,295,
  // still far past the end, so the list is empty. On 2026-10-25 the clocks go back: kN4 starts at
  // 23:30 +01:00, 24.5 hours after that day's midnight, so a bound 24 hours after it would lose
  // the note.
  struct Case {
    const char* args;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"query":"budget"})", {kN1, kN2}},
      {R"({"query":"  "})", {kN1, kN2, kN3, kN4}},
      // A NUL cannot reach the full-text query, where it would end the expression early.
      {R"({"query":"bud\u0000get"})", {kN1, kN2}},
      {R"({"query":"budget \u0000"})", {kN1, kN2}},
      {R"({"from":"2026-11-03","to":"2026-11-03"})", {kN1}},
      // The 25-hour day: ends at the next local midnight, not 24 hours after the first.
      {R"({"to":"2026-10-25"})", {kN4}},
      {R"({"from":"2026-10-26"})", {kN1, kN2, kN3}},
      {R"({"from":"   "})", {kN1, kN2, kN3, kN4}},
      {R"({"from":"3 Nov"})", {"ERROR from must be a date like 2026-11-03."}},
      {R"({"to":"2026-02-30"})", {"ERROR to must be a date like 2026-11-03."}},
      {R"({"limit":0})", {kN1}},
      {R"({"limit":-2})", {kN1, kN2, kN3, kN4}},
      {R"({"limit":2.5})", {kN1, kN2, kN3, kN4}},
      {R"({"limit":"1"})", {kN1, kN2, kN3, kN4}},
      {R"({"limit":2,"offset":3})", {kN4}},
      {R"({"offset":99999999999})", {}},
      {R"({"person":"ann"})", {kN1, kN2}},  // no exact key: the most frequent key containing it
      {R"({"person":"JOANNA"})", {kN1, kN4}},
      {R"({"person":"Élise Durand <elise@x.org>"})", {kN2}},
      {R"({"person":"ann","query":"budget","from":"2026-11-03"})", {kN1}},
      {R"("not an object")", {kN1, kN2, kN3, kN4}},
  };
  for (const auto& c : cases) EXPECT_EQ(note_ids(c.args), c.ids) << c.args;
}

TEST_F(NoteTools, SearchNotesMatchAndNobody) {
  auto result = json::parse(call("search_notes", R"({"query":"budget"})"));
  // A snippet is given only when the title does not already show the words, so the first note has
  // null and the second quotes its transcript.
  EXPECT_TRUE(result["notes"][0]["match"].is_null()) << "title shows the word";
  EXPECT_EQ(result["notes"][1]["match"], "we need a marketing **budget** owner");
  // An unknown person is a successful answer with a hint, not a tool error, and the name is quoted
  // after trimming.
  EXPECT_EQ(call("search_notes", R"({"person":"  Nobody "})"),
            R"({"note":"Nobody called \"Nobody\" appears in a note. Try list_people.","notes":[],"total":0})");
  EXPECT_EQ(call("search_notes", R"({"person":"<>"})"),
            R"({"note":"Nobody called \"<>\" appears in a note. Try list_people.","notes":[],"total":0})");
}

// A query of more words than the search takes is refused with a tool error that says so,
// however long; one at the bound is searched, and so is any number of blanks around it.
TEST_F(NoteTools, SearchNotesBoundsTheWordsOfAQuery) {
  // Joins with two blanks, so a count that took the empty piece between them for a word would
  // refuse the query at the bound.
  auto words = [](size_t n, const std::string& word) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? "  " : "") + word;
    return out;
  };
  // The last query is 1,199,998 bytes long and so breaks the character bound as well. Its expected
  // message shows that the word count is tested first.
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {words(kMaxQueryWords, "budget"), {kN1, kN2}},
      {"   " + words(kMaxQueryWords, "budget") + " \t ", {kN1, kN2}},
      {words(kMaxQueryWords + 1, "budget"),
       {"ERROR The query has 33 words; search_notes takes at most 32. Search for fewer words."}},
      {words(400'000, "x"),
       {"ERROR The query has 400000 words; search_notes takes at most 32. Search for fewer words."}},
  };
  for (const auto& c : cases) {
    // Only the first 40 bytes go into the trace, since a query here can be over a megabyte.
    SCOPED_TRACE(c.query.substr(0, 40));
    EXPECT_EQ(note_ids(json{{"query", c.query}}.dump()), c.ids);
  }
}

// A query past the characters or the tokens a search takes is a tool error that says so; one at
// both bounds is searched.
TEST_F(NoteTools, SearchNotesBoundsTheCharactersAndTokensOfAQuery) {
  // A dotted word has no blanks, so it is one word to the word bound but many tokens to the
  // search. With "budget " in front, 63 dotted tokens make 64 and are searched, while 64 make 65
  // and are refused.
  const auto dotted = notes::fixture::dotted_word;
  std::string accented;
  // Each é takes two bytes in UTF-8, so this is 1,000 characters in 2,000 bytes: a bound counted
  // in bytes would refuse it.
  for (size_t i = 0; i < notes::kMaxSearchCharacters; ++i) accented += "é";
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {dotted(notes::kMaxSearchTokens), {}},
      {accented, {}},
      {accented + "é",
       {"ERROR The query has 1001 characters; search_notes takes at most 1000. Search for a shorter part of it."}},
      {dotted(notes::kMaxSearchTokens + 1),
       {"ERROR The search has 65 words and numbers once split at its punctuation; search for at most 64."}},
      {"budget " + dotted(notes::kMaxSearchTokens - 1), {}},
      {"budget " + dotted(notes::kMaxSearchTokens),
       {"ERROR The search has 65 words and numbers once split at its punctuation; search for at most 64."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 40));
    EXPECT_EQ(note_ids(json{{"query", c.query}}.dump()), c.ids);
  }
}

TEST_F(NoteTools, GetNote) {
  // The blanks around the id are trimmed before the lookup. Minutes in a transcript time run past
  // 59 instead of turning into hours, as in [62:05].
  EXPECT_EQ(call("get_note", std::string(R"({"id":" )") + kN1 + R"( "})"),
            R"({"id":"20261103-130500-a1b2","join_url":"https://meet.example/abc","minutes":31,"notice":null,)"
            R"("people":["Ann Lee <ann@x.org>","Joanna Smith"],"source":"velto","started":"2026-11-03 14:05 +01:00",)"
            R"("status":"ready","summary":"Agreed on the Q4 plan.","title":"Budget review",)"
            R"("transcript":"[00:00] Alex: Early\n[07:05] Me: Let's start.\n[62:05] Them: Sounds good\n","transcript_lines":3})");
  // Without the transcript its key is left out altogether, but transcript_lines stays.
  EXPECT_EQ(call("get_note", R"({"id":"wispr-42","include_transcript":false})"),
            R"({"id":"wispr-42","join_url":null,"minutes":2,"notice":"Imported from Wispr Flow","people":["Joanna Smith"],)"
            R"("source":"wispr","started":"2026-10-25 23:30 +01:00","status":"ready","summary":"","title":"Retro",)"
            R"("transcript_lines":0})");
  // from_line counts from zero, so 3 is just past the last of three lines. That gives an empty
  // page without "more", not an error.
  auto past_end = json::parse(call("get_note", std::string(R"({"id":")") + kN1 + R"(","from_line":3})"));
  EXPECT_EQ(past_end["transcript"], "");
  EXPECT_FALSE(past_end.contains("more"));
  EXPECT_EQ(call("get_note", R"({"id":"zzz"})"), "ERROR No note with id zzz.");
  // A number is not converted to text: it counts as no id at all, the same as a blank one.
  EXPECT_EQ(call("get_note", R"({"id":12})"), "ERROR get_note needs an id from search_notes.");
  EXPECT_EQ(call("get_note", R"({"id":"   "})"), "ERROR get_note needs an id from search_notes.");
}

TEST_F(NoteTools, TranscriptPages) {
  // This writable store stays open to the end of the test, so get_note reads the new notes while
  // it is still open.
  auto opened = notes::open_notes_store(notes::notes_db_path(dir_.path()));
  ASSERT_TRUE(opened.ok());
  // Lines of exactly 1,000 bytes: "[00:00] Me: " (12) + 987 + "\n".
  std::vector<notes::TranscriptSegment> even;
  // The times are i milliseconds, all under one second, so every line starts with [00:00] and
  // keeps the same length.
  for (int i = 0; i < 100; ++i) even.push_back({"me", i, i, std::string(987, 'a' + i % 26)});
  notes::fixture::add_note(**opened, {.id = "even", .title = "t", .segments = even});
  notes::fixture::add_note(**opened, {.id = "huge", .title = "t",
                                      .segments = {{"me", 0, 1, std::string(70'000, 'x')}, {"me", 1, 2, "b"}, {"me", 2, 3, "c"}}});

  auto page = json::parse(call("get_note", R"({"id":"even"})"));
  EXPECT_EQ(page["transcript"].get<std::string>().size(), 60'000u) << "a page may fill the limit exactly";
  EXPECT_EQ(page["more"], "Transcript cut at line 60 of 100. Call get_note again with from_line=60 for the rest.");
  page = json::parse(call("get_note", R"({"id":"even","from_line":60})"));
  EXPECT_EQ(page["transcript"].get<std::string>().size(), 40'000u);
  EXPECT_FALSE(page.contains("more"));

  page = json::parse(call("get_note", R"({"id":"huge"})"));
  // The first line alone is 70,013 bytes, over the limit, yet it is sent whole. Were it refused or
  // cut, a client following from_line could never get past it. The short lines after it wait for
  // the next page.
  EXPECT_EQ(page["transcript"].get<std::string>().size(), 12u + 70'000u + 1u);
  EXPECT_EQ(page["more"], "Transcript cut at line 1 of 3. Call get_note again with from_line=1 for the rest.");
  page = json::parse(call("get_note", R"({"id":"huge","from_line":1})"));
  EXPECT_EQ(page["transcript"], "[00:00] Me: b\n[00:00] Me: c\n");
}

TEST_F(NoteTools, PeopleAndFolders) {
  EXPECT_EQ(call("list_people", "{}"),
            R"({"people":[{"name":"Ann Lee","notes":2},{"name":"Joanna Smith","notes":2},{"name":"Élise Durand","notes":1}]})");
  EXPECT_EQ(call("list_people", R"({"name":"ÉLISE"})"), R"({"people":[{"name":"Élise Durand","notes":1}]})");
  // The limit 0 becomes 1, so the matching person is still listed.
  EXPECT_EQ(call("list_people", R"({"name":"durand","limit":0})"), R"({"people":[{"name":"Élise Durand","notes":1}]})");
  EXPECT_EQ(call("list_people", R"({"limit":1})"), R"({"people":[{"name":"Ann Lee","notes":2}]})");
  // all_notes counts every note, in a folder or not, so it exceeds the folder's count.
  EXPECT_EQ(call("list_folders", "{}"), R"({"all_notes":4,"folders":[{"count":1,"id":"f1","name":"Clients"}]})");
}

// Capitals fold from A to Z in every filter of the tools: the words of a query, the person, the
// name filter of the people, and the test of whether the title already shows the words.
TEST_F(NoteTools, CapitalsFoldInEveryFilter) {
  {
    // The inner block closes the writable store before the tools are called.
    auto opened = notes::open_notes_store(notes::notes_db_path(dir_.path()));
    ASSERT_TRUE(opened.ok());
    notes::fixture::add_note(**opened, {.id = "zoom",
                                        .title = "Zoom call with Zack",
                                        .started_at = 1,
                                        .attendees = {"Zack Ames"},
                                        .segments = {{"me", 0, 1, "the Zebra crossing"}}});
  }
  // Z is the last letter of the range, so a fold that stopped one short would miss these.
  EXPECT_EQ(note_ids(R"({"query":"ZACK"})"), std::vector<std::string>{"zoom"});
  EXPECT_EQ(note_ids(R"({"person":"ZACK"})"), std::vector<std::string>{"zoom"});
  EXPECT_EQ(note_ids(R"({"person":"zack AMES"})"), std::vector<std::string>{"zoom"});
  EXPECT_EQ(json::parse(call("search_notes", R"({"query":"zack"})"))["notes"][0]["match"], nullptr);
  // The snippet keeps the capitals of the transcript, not those of the query.
  EXPECT_EQ(json::parse(call("search_notes", R"({"query":"ZEBRA"})"))["notes"][0]["match"], "the **Zebra** crossing");
  EXPECT_EQ(call("list_people", R"({"name":"ZA"})"), R"({"people":[{"name":"Zack Ames","notes":1}]})");
  // The character [ comes right after Z in ASCII. It must be taken as plain text, which no name
  // here contains.
  EXPECT_EQ(call("list_people", R"({"name":"[a"})"), R"({"people":[]})");
}

TEST(NoteToolsFiles, MissingOrDamagedDatabase) {
  TempDir empty;
  for (const char* tool : {"search_notes", "get_note", "list_people", "list_folders"}) {
    // The id gives get_note a usable argument, so its answer is about the absent database and not
    // about a missing id. The other tools ignore it.
    auto outcome = call_tool(empty.path(), tool, json{{"id", "x"}});
    EXPECT_EQ(outcome.error, kNoNotesYet) << tool;
  }
  TempDir damaged;
  // The file exists but lacks the header of a SQLite database, so the answer must be the open
  // error and not kNoNotesYet.
  testing_support::write_file(damaged.path() / "notetaker" / "notes.db", std::string(4096, 'z'));
  auto outcome = call_tool(damaged.path(), "search_notes", json::object());
  EXPECT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error, "file is not a database");
}

}  // namespace
}  // namespace velto::mcp
