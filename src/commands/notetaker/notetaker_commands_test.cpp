// The notetaker's and the notes library's commands called as the front end calls them: JSON
// text through the dispatcher, over a real Notetaker with its notes.db in a temporary folder.
#include "commands/notetaker/notetaker_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/app/command_fixture.h"
#include "notetaker/calendar/feed_outcomes.h"
#include "notetaker/core/testing/notetaker_fixture.h"
#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/notes_query.h"
#include "notetaker/store/notes_writes.h"
#include "support/file_size_limit.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace velto::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using notes::fixture::FixtureNote;
using testing::Answer;

// One day in milliseconds, 24 * 60 * 60 * 1000, the unit of the start times, durations and query
// bounds below.
constexpr int64_t kDay = 86'400'000;
constexpr int64_t kBase = 1'767'225'600'000;  // 2026-01-01 00:00 UTC

// Puts one Notetaker behind two ways in: the commands find it in the app state, and the tests hold
// the same object to prepare or read it directly. A note added through store() is therefore there
// for the next command, and a setting saved by a command shows in notetaker_->settings(). The
// rig's settings allow a recording to start, so the consent test has to switch that off first.
class NotetakerCommandTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    // The base goes first, since the lines below fill in app_, which belongs to it.
    CommandTest::SetUp();
    notetaker_ = rig_.open();
    // A failed ASSERT leaves only this function, so a derived SetUp carries on unless it checks
    // HasFatalFailure() itself.
    ASSERT_TRUE(notetaker_);
    app_->state.manage(notetaker_);
    // The app's clock reads the member at each call, so it stands still during a test unless the
    // test changes now_ms_. The folder ids are made from this time, and their test counts on two
    // creations in the same millisecond.
    app_->now_ms = [this] { return now_ms_; };
  }

  notes::NotesStore& store() { return notetaker_->store(); }
  void add(const FixtureNote& note) { notes::fixture::add_note(store(), note); }
  // Names of the events the notetaker sent, in order.
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : rig_.events->events()) names.push_back(e.name);
    return names;
  }
  // Counts from the start of the test, so callers take the number before a step and compare
  // against it afterwards.
  size_t changes_announced() const {
    size_t n = 0;
    for (const auto& e : rig_.events->events()) n += e.name == "notetaker-meetings-changed";
    return n;
  }
  // For calls that must succeed. A refusal is recorded as a failure with the command, its
  // arguments and the error, yet the test goes on and the caller still gets the answer. Expected
  // refusals go through call() instead.
  Answer ok_call(const std::string& name, const std::string& args = "{}") {
    Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args << ": " << a.error();
    return a;
  }
  // Reads the paged shape, an object with `rows` and `total`. The answer of notetaker_list is a
  // bare array, on which at("rows") would throw.
  std::vector<std::string> ids(const Answer& page) {
    std::vector<std::string> out;
    for (const auto& row : page.value.at("rows")) out.push_back(row.at("id").get<std::string>());
    return out;
  }

  notetaker::testing::NotetakerRig rig_;
  std::shared_ptr<notetaker::Notetaker> notetaker_;
  // Ten days after kBase, 1'768'089'600'000, which is six days after the newest note of the
  // library tests.
  int64_t now_ms_ = kBase + 10 * kDay;
};

// Five notes, a day apart: n0 oldest, n4 newest.
class NotesLibraryTest : public NotetakerCommandTest {
 protected:
  void SetUp() override {
    NotetakerCommandTest::SetUp();
    // Without this return, a notetaker that failed to open would be used through a null pointer by
    // the first add.
    if (HasFatalFailure()) return;
    // "budget" stands in both the title and the transcript of this note, "tight" in the transcript
    // alone; the snippet test needs that difference. "rocket" is in this transcript and in the
    // summary of n4, so one search has to reach both places.
    add({.id = "n0", .title = "budget review", .started_at = kBase, .duration_ms = 60'000,
         .attendees = {"Ana Lima"}, .summary = "Numbers for Q3", .source = "wispr",
         .segments = {{"me", 0, 900, "the rocket budget is tight"}}});
    // The only note with a percent sign in it. Its 300'000 ms equal those of n3, which gives the
    // sort by length a tie to settle.
    add({.id = "n1", .title = "Alpha sync", .started_at = kBase + kDay, .duration_ms = 300'000,
         .attendees = {"Ana Lima", "Bo Chen"}, .segments = {{"them", 0, 900, "hello 100% done"}}});
    // The summary is present but empty, a case that notetaker_list_notes and notetaker_list judge
    // differently.
    add({.id = "n2", .title = "Zeta planning", .started_at = kBase + 2 * kDay, .duration_ms = 120'000,
         .summary = "", .source = "file"});
    // Still processing, with neither summary nor transcript, and counted in the lists and totals
    // all the same.
    add({.id = "n3", .title = "chat", .started_at = kBase + 3 * kDay, .duration_ms = 300'000, .status = "processing"});
    add({.id = "n4", .title = "Weekly", .started_at = kBase + 4 * kDay, .duration_ms = 10'000,
         .attendees = {"Bo Chen"}, .summary = "Shipped the rocket"});
  }
};

// The total is checked beside the ids because it counts the matches before limit and offset cut
// the page: limit 2 with offset 1 gives two rows and still a total of 5.
TEST_F(NotesLibraryTest, NoteQueriesFilterSortAndPage) {
  // Exactly the start of n2, so the two date cases show which bound includes it: `date_from` keeps
  // n2, n3 and n4, while `date_to` leaves n0 and n1.
  const std::string day2 = std::to_string(kBase + 2 * kDay);
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    unsigned total;
  };
  // Limit 0 returns all five notes. Of two equal lengths the newer comes first, so n3 precedes n1.
  // Titles sort without regard to case; in byte order "Weekly" and "Zeta planning" would come
  // before "budget review". The empty summary of n2 counts as none. An empty person or folder and
  // a search of blanks filter nothing, an unknown key is ignored, and a sort may also be written
  // as an object with a null value.
  const std::vector<Case> cases = {
      {R"({"sort":"newest","limit":0,"offset":0})", {"n4", "n3", "n2", "n1", "n0"}, 5},
      {R"({"sort":"oldest","limit":2,"offset":1})", {"n1", "n2"}, 5},
      {R"({"sort":"longest","limit":10,"offset":0})", {"n3", "n1", "n2", "n0", "n4"}, 5},
      {R"({"sort":"title","limit":10,"offset":0})", {"n1", "n0", "n3", "n4", "n2"}, 5},
      {R"({"sort":{"title":null},"limit":1,"offset":0})", {"n1"}, 5},
      {R"({"source":"wispr","sort":"newest","limit":10,"offset":0})", {"n0"}, 1},
      {R"({"source":"file","sort":"newest","limit":10,"offset":0})", {"n2"}, 1},
      {R"({"has_summary":true,"sort":"newest","limit":10,"offset":0})", {"n4", "n0"}, 2},
      {R"({"has_summary":false,"sort":"newest","limit":10,"offset":0})", {"n3", "n2", "n1"}, 3},
      {R"({"date_from":)" + day2 + R"(,"sort":"oldest","limit":10,"offset":0})", {"n2", "n3", "n4"}, 3},
      {R"({"date_to":)" + day2 + R"(,"sort":"oldest","limit":10,"offset":0})", {"n0", "n1"}, 2},
      {R"({"person":"","folder":"","sort":"oldest","limit":1,"offset":4})", {"n4"}, 5},
      {R"({"search":"rocket","sort":"newest","limit":10,"offset":0,"unknown":1})", {"n4", "n0"}, 2},
      {R"({"search":"  ","sort":"newest","limit":1,"offset":0})", {"n4"}, 5},
      {R"([null,null,null,null,null,null,null,"oldest",2,0])", {"n0", "n1"}, 5},
      // The array form takes the described field order: has_summary, then source, then the dates.
      {R"([null,null,null,true,null,)" + day2 + R"(,null,"newest",10,0])", {"n4"}, 1},
  };
  for (const auto& c : cases) {
    // The query is pasted in as raw JSON, so that a case can be an object, an array or a bare
    // string.
    Answer page = call("notetaker_list_notes", R"({"query":)" + c.query + "}");
    ASSERT_TRUE(page.ok) << c.query << ": " << page.error();
    EXPECT_EQ(ids(page), c.ids) << c.query;
    EXPECT_EQ(page.value.at("total"), c.total) << c.query;
  }
}

// A refusal has to name the command and its argument, and then the key or value at fault, so each
// case gives the fragment its message must hold.
TEST_F(NotesLibraryTest, BadNoteQueriesAreRefusedWithTheKeyAndTheReason) {
  struct Case {
    std::string query;
    std::string says;
  };
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds, and must be refused rather
  // than wrap round to 0, which would return the whole list. The array of nine entries is one
  // short of the described ten, and its message has to state the expected number.
  const std::vector<Case> cases = {
      {R"({"limit":10,"offset":0})", "sort"},
      {R"({"sort":"newest","offset":0})", "limit"},
      {R"({"sort":"biggest","limit":10,"offset":0})", "biggest"},
      {R"({"sort":"newest","limit":1.5,"offset":0})", "limit"},
      {R"({"sort":"newest","limit":10,"offset":-1})", "offset"},
      {R"({"sort":"newest","limit":4294967296,"offset":0})", "limit"},
      {R"({"source":"zoom","sort":"newest","limit":10,"offset":0})", "zoom"},
      {R"({"date_from":"yesterday","sort":"newest","limit":10,"offset":0})", "date_from"},
      {R"([null,null,null,null,null,null,null,"oldest",2])", "10"},
      {R"("newest")", "NoteQuery"},
  };
  for (const auto& c : cases) {
    Answer page = call("notetaker_list_notes", R"({"query":)" + c.query + "}");
    ASSERT_FALSE(page.ok) << c.query;
    EXPECT_THAT(page.error(), ::testing::HasSubstr("invalid args `query` for command `notetaker_list_notes`")) << c.query;
    EXPECT_THAT(page.error(), ::testing::HasSubstr(c.says)) << c.query;
  }
  // The query argument itself is required here; leaving it out is not the same as asking with no
  // filters.
  EXPECT_FALSE(call("notetaker_list_notes", "{}").ok);
}

TEST_F(NotesLibraryTest, ASearchOfTheBodyMarksTheHitInItsSnippet) {
  store().set_search_index_ready();
  Answer page = ok_call("notetaker_list_notes", R"({"query":{"search":"budget","sort":"newest","limit":10,"offset":0}})");
  // An ASSERT, because the next check indexes the first row and would go wrong on an empty page.
  ASSERT_EQ(ids(page), std::vector<std::string>{"n0"});
  // The title holds the word already: no snippet.
  EXPECT_TRUE(page.value["rows"][0]["snippet"].is_null());
  // This word is not in the title, so the match lies in the body and the row has to carry a
  // snippet.
  page = ok_call("notetaker_list_notes", R"({"query":{"search":"tight","sort":"newest","limit":10,"offset":0}})");
  ASSERT_EQ(ids(page), std::vector<std::string>{"n0"});
  // U+0002 and U+0003 enclose the hit. In C++ a hex escape takes in as many hex digits as follow
  // it, so "\x02tight" works only because "t" is not one; a word beginning with a to f would need
  // the literal split in two.
  EXPECT_THAT(page.value["rows"][0]["snippet"].get<std::string>(), ::testing::HasSubstr("\x02tight\x03"));
}

// The notes page's search is bounded by what it costs: one word of thousands of tokens, or a text
// past the characters a search takes, is refused with the text the page shows where the list
// would be; a search at the bounds is answered.
TEST_F(NotesLibraryTest, ASearchPastItsBoundsIsRefusedWithTheTextThePageShows) {
  store().set_search_index_ready();
  const auto dotted = notes::fixture::dotted_word;
  // One word joined by hyphens: 7 characters, then 99'999 times 8, which makes the 799'999
  // characters of the expected message.
  std::string meetings = "meeting";
  for (int i = 1; i < 100'000; ++i) meetings += "-meeting";
  // Built with the JSON library rather than pasted together, so that any search text is escaped
  // properly.
  auto list = [&](const std::string& search) {
    return call("notetaker_list_notes",
                json{{"query", {{"search", search}, {"sort", "newest"}, {"limit", 100}, {"offset", 0}}}}.dump());
  };
  // Two limits are at work and the one on characters answers first. 400 tokens stay under 1000
  // characters and are refused for their tokens; 60'000 tokens with 59'999 dots between them make
  // 119'999 characters and are refused for length, although they break the token limit too.
  struct Case {
    std::string search, error;
  } cases[] = {
      {dotted(notes::kMaxSearchTokens + 1),
       "The search has 65 words and numbers once split at its punctuation; search for at most 64."},
      {dotted(400), "The search has 400 words and numbers once split at its punctuation; search for at most 64."},
      {dotted(60'000), "The search has 119999 characters; search for at most 1000."},
      {meetings, "The search has 799999 characters; search for at most 1000."},
  };
  for (const auto& c : cases) {
    Answer page = list(c.search);
    // Only the first 40 characters go into a failure message, as a case can be hundreds of
    // thousands long.
    ASSERT_FALSE(page.ok) << c.search.substr(0, 40);
    EXPECT_EQ(page.error(), c.error);
  }
  // Exactly at the token limit: the search is run and finds nothing, which is a success with a
  // total of 0 and not a refusal.
  Answer within = list(dotted(notes::kMaxSearchTokens));
  ASSERT_TRUE(within.ok) << within.error();
  EXPECT_EQ(within.value.at("total"), 0u);
  // An ordinary search still gives its usual answer after the refused ones.
  EXPECT_EQ(
      ids(ok_call("notetaker_list_notes", R"({"query":{"search":"rocket","sort":"newest","limit":10,"offset":0}})")),
      (std::vector<std::string>{"n4", "n0"}));
}

TEST_F(NotesLibraryTest, ListGetRenameAndDelete) {
  // The legacy list: newest first, "%" only matches itself.
  Answer all = ok_call("notetaker_list", R"({"query":null})");
  // The size is asserted first, since the checks below index into the array.
  ASSERT_EQ(all.value.size(), 5u);
  EXPECT_EQ(all.value[0].at("id"), "n4");
  EXPECT_EQ(all.value[2].at("has_summary"), true) << "an empty summary counts as present here";
  // Were "%" treated as a wildcard, all five notes would come back; only n1, with "100% done" in
  // its transcript, may match.
  Answer percent = ok_call("notetaker_list", R"({"query":"%"})");
  ASSERT_EQ(percent.value.size(), 1u);
  EXPECT_EQ(percent.value[0].at("id"), "n1");

  // Asking for an unknown note is a success with null, so a caller has to check the value and not
  // just the outcome.
  EXPECT_TRUE(ok_call("notetaker_get", R"({"id":"nobody"})").value.is_null());
  Answer detail = ok_call("notetaker_get", R"({"id":"n0"})");
  EXPECT_EQ(detail.value.at("source"), "wispr");
  EXPECT_EQ(detail.value.at("segments")[0].at("text"), "the rocket budget is tight");

  // The blanks around the title are trimmed before it is stored.
  ok_call("notetaker_rename", R"({"id":"n0","title":"  Budget, final  "})");
  EXPECT_EQ(ok_call("notetaker_get", R"({"id":"n0"})").value.at("title"), "Budget, final");
  store().set_search_index_ready();
  // "final" occurs nowhere but in the new title, so the note can only be found through text
  // indexed after the rename.
  Answer found = ok_call("notetaker_list_notes", R"({"query":{"search":"final","sort":"newest","limit":9,"offset":0}})");
  EXPECT_EQ(ids(found), std::vector<std::string>{"n0"}) << "the rename rebuilt the search entry";

  // Delete: rows first, then the audio folder; an unknown id still succeeds and announces.
  const fs::path audio = notetaker_->meeting_dir("n0").value();
  // The note was added straight to the store and not recorded, so its audio folder is made by
  // hand.
  fs::create_directories(audio);
  testing_support::write_file(audio / "me.wav", "RIFF");
  // Taken after the rename, so that only the two deletions below are counted.
  const size_t before = changes_announced();
  ok_call("notetaker_delete", R"({"id":"n0"})");
  EXPECT_FALSE(fs::exists(audio));
  EXPECT_TRUE(ok_call("notetaker_get", R"({"id":"n0"})").value.is_null());
  ok_call("notetaker_delete", R"({"id":"n0"})");
  EXPECT_EQ(changes_announced(), before + 2);
}

// Guards the order of a deletion: the rows have to be gone before the audio is touched. With the
// files removed first, a database error would leave a note whose recording is lost.
TEST_F(NotesLibraryTest, AFailedDeletionKeepsTheNoteAndItsAudio) {
  const fs::path audio = notetaker_->meeting_dir("n1").value();
  fs::create_directories(audio);
  testing_support::write_file(audio / "me.wav", "RIFF");
  // SQLite runs this trigger ahead of each row deleted from meetings; RAISE(ABORT) makes the
  // statement fail with the given text, which has to reach the caller.
  notes::fixture::exec(store(),
                       "CREATE TRIGGER refuse_delete BEFORE DELETE ON meetings BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  const size_t before = changes_announced();
  Answer deleted = call("notetaker_delete", R"({"id":"n1"})");
  ASSERT_FALSE(deleted.ok);
  EXPECT_THAT(deleted.error(), ::testing::HasSubstr("disk says no"));
  EXPECT_TRUE(fs::exists(audio / "me.wav"));
  Answer detail = ok_call("notetaker_get", R"({"id":"n1"})");
  EXPECT_EQ(detail.value.at("segments").size(), 1u) << "the transcript survived the failed deletion";
  // Nothing changed, so the pages are not told to reload.
  EXPECT_EQ(changes_announced(), before);
}

// Runs one folder through its whole life, then the filter by person. The order matters, as each
// count depends on the moves before it.
TEST_F(NotesLibraryTest, FoldersAndPeople) {
  const size_t before = changes_announced();
  Answer blank = call("notetaker_create_folder", R"({"name":"   "})");
  ASSERT_FALSE(blank.ok);
  EXPECT_EQ(blank.error(), "A folder needs a name.");

  // A folder's id is "f" and the creation time in milliseconds, here f1768089600000. The clock
  // stands still, so the second folder would get the same id and has an "x" added to stay unique.
  const std::string id = "f" + std::to_string(now_ms_);
  Answer first = ok_call("notetaker_create_folder", R"({"name":" Clients "})");
  // Comparing the dumped text checks the order of the fields as well as their values.
  EXPECT_EQ(first.value.dump(), R"({"id":")" + id + R"(","name":"Clients","count":0})");
  Answer second = ok_call("notetaker_create_folder", R"({"name":"Team"})");
  EXPECT_EQ(second.value.at("id"), id + "x") << "same millisecond";

  ok_call("notetaker_move_note", R"({"id":"n1","folderId":")" + id + R"("})");
  ok_call("notetaker_move_note", R"({"id":"n2","folderId":")" + id + R"("})");
  Answer gone = call("notetaker_move_note", R"({"id":"n3","folderId":"f0"})");
  ASSERT_FALSE(gone.ok);
  EXPECT_EQ(gone.error(), "That folder no longer exists.");
  // A null folder takes the note out of its folder, which is why Clients counts 1 below and not 2.
  ok_call("notetaker_move_note", R"({"id":"n2","folderId":null})");

  Answer folders = ok_call("notetaker_folders");
  EXPECT_EQ(folders.value.dump(), R"({"total":5,"folders":[{"id":")" + id + R"(","name":"Clients","count":1},{"id":")" +
                                      id + R"(x","name":"Team","count":0}]})");
  Answer in_folder =
      ok_call("notetaker_list_notes", R"({"query":{"folder":")" + id + R"(","sort":"newest","limit":9,"offset":0}})");
  EXPECT_EQ(ids(in_folder), std::vector<std::string>{"n1"});

  ok_call("notetaker_rename_folder", R"({"id":")" + id + R"(","name":"Customers"})");
  ok_call("notetaker_delete_folder", R"({"id":")" + id + R"("})");
  Answer renamed_gone = call("notetaker_rename_folder", R"({"id":")" + id + R"(","name":"Again"})");
  ASSERT_FALSE(renamed_gone.ok);
  EXPECT_EQ(renamed_gone.error(), "That folder no longer exists.");
  // Deleting a folder clears the folder of its notes and deletes none of them.
  EXPECT_EQ(ok_call("notetaker_get", R"({"id":"n1"})").value.at("folder_id"), nullptr) << "the note stays, filed nowhere";
  // Two creations, two moves, one move out, one rename and one deletion were announced; the
  // refusals were not.
  EXPECT_EQ(changes_announced(), before + 7);

  Answer people = ok_call("notetaker_people");
  ASSERT_EQ(people.value.size(), 2u);
  // Ana Lima is in n0 and n1, Bo Chen in n1 and n4, so both count 2 and the order between them has
  // to be settled by something other than the count.
  EXPECT_EQ(people.value[0].at("count"), 2);
  EXPECT_EQ(people.value[0].at("name"), "Ana Lima");
  // The filter takes the key as notetaker_people gave it, not the name on display; dump() adds the
  // quotes it needs inside the query.
  Answer by_person = ok_call("notetaker_list_notes", R"({"query":{"person":)" + people.value[1].at("key").dump() +
                                                         R"(,"sort":"oldest","limit":9,"offset":0}})");
  EXPECT_EQ(ids(by_person), (std::vector<std::string>{"n1", "n4"}));
}

TEST_F(NotetakerCommandTest, RecordingCommandsDriveTheRecorder) {
  // Paired with the release at the end of the test; the recording is stopped and its processing
  // awaited in between.
  rig_.work->hold();
  EXPECT_EQ(ok_call("notetaker_status").value.at("state"), "idle");
  Answer idle_stop = call("notetaker_stop");
  ASSERT_FALSE(idle_stop.ok);
  EXPECT_EQ(idle_stop.error(), "Nothing is being recorded");
  // Pause and resume answer whether they changed anything: false when idle or already in that
  // state, true on a real switch. Only stopping while idle is an error.
  EXPECT_EQ(ok_call("notetaker_pause").value, false);
  EXPECT_TRUE(ok_call("notetaker_keep_recording").value.is_null());

  Answer started = ok_call("notetaker_start", R"({"title":"Standup"})");
  const std::string id = started.value.get<std::string>();
  // A second start does not begin another recording or fail; it returns the id of the one under
  // way, and the null title leaves "Standup" in place.
  EXPECT_EQ(ok_call("notetaker_start", R"({"title":null})").value, id) << "the running meeting answers";
  Answer status = ok_call("notetaker_status");
  EXPECT_EQ(status.value.at("state"), "recording");
  EXPECT_EQ(status.value.at("title"), "Standup");

  EXPECT_EQ(ok_call("notetaker_resume").value, false);
  EXPECT_EQ(ok_call("notetaker_pause").value, true);
  EXPECT_EQ(ok_call("notetaker_pause").value, false);
  EXPECT_EQ(ok_call("notetaker_status").value.at("paused"), true);
  EXPECT_EQ(ok_call("notetaker_resume").value, true);
  EXPECT_EQ(ok_call("notetaker_stop").value, id);
  EXPECT_TRUE(rig_.work->wait_processed(1));
  rig_.work->release();
}

// The refusal comes in two forms, a fixed error text for the caller and an event, so both have to
// stay.
TEST_F(NotetakerCommandTest, StartingWithoutConsentIsRefused) {
  notetaker::NotetakerSettings s = notetaker_->settings();
  s.consent_acknowledged = false;
  notetaker_->replace_settings(s);
  Answer started = call("notetaker_start", "{}");
  ASSERT_FALSE(started.ok);
  EXPECT_EQ(started.error(), "consent_required");
  EXPECT_THAT(event_names(), ::testing::Contains("notetaker-consent-required"));
}

TEST_F(NotetakerCommandTest, JoiningAMeetingOpensOnlyItsWebLinkAndTakesThePopupDown) {
  rig_.work->hold();
  // The events are placed around the notetaker's own wall clock, which is not the now_ms_ the app
  // state uses.
  const int64_t now = notetaker::wall_ms(notetaker_->wall());
  calendar::CalendarEvent web{"web_1", "Design review", now - 60'000, now + 1'800'000, false,
                              "https://meet.example.test/abc", {"Ana"}, false};
  calendar::CalendarEvent odd{"odd_1", "Odd link", now + 60'000, now + 1'800'000, false, "file:///etc/passwd", {}, false};
  // The join command is given only an event id, so the events have to be in the notetaker's cache
  // before it is called.
  notetaker_->set_calendar_events({web, odd}, std::nullopt);
  notetaker_->set_popup(notetaker::PopupPayload{notetaker::PopupKind::Reminder, web, std::nullopt, std::nullopt, now});
  ASSERT_FALSE(ok_call("notetaker_popup_data").value.is_null());

  Answer started = ok_call("notetaker_join_and_start", R"({"eventId":"web_1","join":true})");
  // The whole list is compared, so a second opening or any other service call would fail the test
  // too.
  EXPECT_EQ(services_->calls(), std::vector<std::string>{"open:https://meet.example.test/abc"});
  EXPECT_TRUE(ok_call("notetaker_popup_data").value.is_null());
  EXPECT_THAT(rig_.windows->calls(), ::testing::Contains("hide popup"));
  EXPECT_EQ(ok_call("notetaker_status").value.at("title"), "Design review");
  ok_call("notetaker_stop");

  // A link that is not a web page is not handed to the opener; the start still happens.
  rig_.wall_ns += 60'000'000'000;  // a minute later: a new meeting id
  ok_call("notetaker_join_and_start", R"({"eventId":"odd_1","join":true})");
  // Still the single call from the first meeting.
  EXPECT_EQ(services_->calls().size(), 1u);
  ok_call("notetaker_stop");
  // Both stopped recordings have to be processed before the test ends.
  EXPECT_TRUE(rig_.work->wait_processed(2));
  rig_.work->release();
}

TEST(CalendarEventNow, PicksTheMeetingGoingOnNow) {
  auto ev = [](std::string id, int64_t start, int64_t end, bool all_day = false, bool declined = false) {
    return calendar::CalendarEvent{std::move(id), "t", start, end, all_day, std::nullopt, {}, declined};
  };
  const int64_t now = 10'000'000;
  struct Case {
    std::vector<calendar::CalendarEvent> events;
    std::optional<std::string> expected;
  };
  // The window opens 300'000 ms before the start, that moment included, and closes at the end,
  // that moment excluded. All-day and declined events never count. In the last case "early" is
  // already running, but "near", which starts in 60'000 ms, is chosen.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{ev("soon", now + 300'000, now + 900'000)}, "soon"},           // five minutes ahead: in
      {{ev("later", now + 300'001, now + 900'000)}, std::nullopt},   // just past the margin
      {{ev("ended", now - 900'000, now)}, std::nullopt},             // its end is not part of it
      {{ev("allday", now - 1000, now + 1000, true)}, std::nullopt},
      {{ev("declined", now - 1000, now + 1000, false, true)}, std::nullopt},
      {{ev("early", now - 600'000, now + 600'000), ev("near", now + 60'000, now + 600'000)}, "near"},
  };
  for (const auto& c : cases) {
    auto got = calendar_event_now(c.events, now);
    EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, c.expected);
  }
}

// A text that is no calendar link is refused as it is added; one stored by an older version
// stays, and every stored link says what its last fetch gave.
TEST_F(NotetakerCommandTest, CalendarLinksAreCheckedAsTheyComeAndSayWhatTheyGave) {
  const std::string good = "https://cal.example.test/team.ics";
  // Stored first, so that each refused save below can be shown to leave the settings as they were.
  ok_call("notetaker_save_settings", json{{"settings", {{"calendar_urls", {good}}}}}.dump());
  for (const char* typed :
       {"not a calendar link", "cal.example.test/team.ics", "ftp://cal.example.test/a.ics", "https://"}) {
    // A good link goes along with the bad one: a single bad entry refuses the whole save, and the
    // good one is not stored on its own.
    Answer refused = call("notetaker_save_settings", json{{"settings", {{"calendar_urls", {good, typed}}}}}.dump());
    ASSERT_FALSE(refused.ok) << typed;
    EXPECT_EQ(refused.error(), kNotACalendarLink) << typed;
    EXPECT_EQ(notetaker_->settings().calendar_urls, std::vector<std::string>{good}) << typed;
  }
  // As an older version left it: the link it kept stays through a save of other settings.
  notetaker::NotetakerSettings stored = notetaker_->settings();
  // Saved through the notetaker itself, because the command would refuse the second entry as new.
  // Once stored, the same text passes through the command.
  stored.calendar_urls = {good, "not a calendar link", "WEBCAL://cal.example.test/home.ics",
                          "http://127.0.0.1:1/x.ics"};
  ASSERT_TRUE(notetaker_->save_settings(stored).ok());
  ok_call("notetaker_save_settings",
          json{{"settings", {{"calendar_urls", stored.calendar_urls}, {"auto_summary", true}}}}.dump());
  EXPECT_EQ(notetaker_->settings().calendar_urls, stored.calendar_urls);

  // Outcomes are kept by address. The second is recorded under https while the stored link says
  // WEBCAL, so the lookup has to treat the two as one address and still return the link as stored.
  calendar::record_feed_outcome(good, {calendar::FeedOutcome::Kind::Read, "", 3});
  calendar::record_feed_outcome("https://cal.example.test/home.ics",
                                {calendar::FeedOutcome::Kind::HttpError, "HTTP 404 Not Found", 0, 404});
  calendar::record_feed_outcome("http://127.0.0.1:1/x.ics",
                                {calendar::FeedOutcome::Kind::Unreachable, "Couldn't connect to server", 0});
  Answer links = ok_call("notetaker_calendar_links");
  // The answer is parsed again into the plain JSON type, which ignores key order, so only the
  // content counts. The text that is no link has no recorded outcome and gets its state all the
  // same.
  EXPECT_EQ(
      json::parse(links.value.dump()),
      json::array(
          {{{"url", good}, {"state", "read"}, {"reason", ""}, {"events", 3}, {"status", 0}},
           {{"url", "not a calendar link"}, {"state", "not_a_link"}, {"reason", ""}, {"events", 0}, {"status", 0}},
           {{"url", "WEBCAL://cal.example.test/home.ics"},
            {"state", "http_error"},
            {"reason", "HTTP 404 Not Found"},
            {"events", 0},
            {"status", 404}},
           {{"url", "http://127.0.0.1:1/x.ics"},
            {"state", "unreachable"},
            {"reason", "Couldn't connect to server"},
            {"events", 0},
            {"status", 0}}}));
}

// A refresh fetches the stored links for real; each row then names the kind of its failure for
// the page to word, the client's text only beside it.
TEST_F(NotetakerCommandTest, ARefreshTellsEachLinkWhyItGaveNothing) {
  // Nothing listens on this port, so the connection is refused at once; 0 means that no such port
  // was found.
  const int refusing = testing_support::unused_loopback_port();
  ASSERT_NE(refusing, 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing) + "/team.ics";
  // Names under .invalid are reserved never to resolve, which makes the lookup fail without
  // relying on a real host.
  const std::string unknown = "webcal://calendar.velto-test.invalid/team.ics";
  ok_call("notetaker_save_settings", json{{"settings", {{"calendar_urls", {refused, unknown}}}}}.dump());
  // Both links fail, yet the refresh succeeds with an empty list; the failures appear only in the
  // rows of notetaker_calendar_links.
  EXPECT_EQ(ok_call("notetaker_refresh_calendar").value.dump(), "[]");
  Answer links = ok_call("notetaker_calendar_links");
  ASSERT_EQ(links.value.size(), 2u) << links.value.dump();
  const struct { std::string url, state; } want[] = {{refused, "unreachable"}, {unknown, "not_found"}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& row = links.value[i];
    EXPECT_EQ(row.at("url"), want[i].url);
    EXPECT_EQ(row.at("state"), want[i].state) << row.dump();
    EXPECT_EQ(row.at("status"), 0);
    const std::string reason = row.at("reason").get<std::string>();
    EXPECT_FALSE(reason.empty());
    // These addresses are secrets of the user, so the reason must not repeat the path of the link.
    EXPECT_EQ(reason.find("team.ics"), std::string::npos) << reason;
  }
}

TEST_F(NotetakerCommandTest, SettingsAreReadAndSavedWhole) {
  Answer got = ok_call("notetaker_get_settings");
  std::vector<std::string> keys;
  for (const auto& [k, v] : got.value.items()) keys.push_back(k);
  // The keys come in the order in which the settings record lists its members, so adding or moving
  // one changes this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"calendar_urls", "popup_enabled", "popup_lead_seconds", "auto_start",
                                            "widget_position", "widget_offset", "keep_audio", "consent_acknowledged",
                                            "auto_summary", "meeting_language", "pause_music", "menu_bar_meeting",
                                            "show_live_panel", "auto_stop", "detect_calls"}));

  // A save replaces the whole record and merges nothing: keys left out return to their defaults
  // and the unknown one is ignored. Callers must send back every setting they want to keep.
  ok_call("notetaker_save_settings",
          R"({"settings":{"calendar_urls":["https://cal.example.test/a.ics"],"widget_position":"top","extra":1}})");
  notetaker::NotetakerSettings saved = notetaker_->settings();
  EXPECT_EQ(saved.widget_position, notetaker::WidgetPosition::Top);
  EXPECT_FALSE(saved.consent_acknowledged) << "a missing key takes its default";
  EXPECT_EQ(notetaker::load_notetaker_settings(notetaker_->notetaker_dir() / "settings.json"), saved);

  Answer bad = call("notetaker_save_settings", R"({"settings":{"widget_position":"middle"}})");
  ASSERT_FALSE(bad.ok);
  EXPECT_THAT(bad.error(), ::testing::HasSubstr("middle"));
  // This value is refused while the arguments are read, before anything is stored, unlike the
  // failed write at the end of this test.
  EXPECT_EQ(notetaker_->settings(), saved) << "nothing changed";

  // Dropping the last calendar empties the cache and tells the pages.
  notetaker_->set_calendar_events({calendar::CalendarEvent{"e", "x", 0, INT64_MAX / 2, false, std::nullopt, {}, false}},
                                  notetaker_->clock().now());
  ok_call("notetaker_save_settings", R"({"settings":{"calendar_urls":[]}})");
  EXPECT_TRUE(notetaker_->calendar_events().empty());
  // The time of the last refresh is cleared together with the events.
  EXPECT_FALSE(notetaker_->calendar_refreshed_at());
  ASSERT_FALSE(rig_.events->events().empty());
  EXPECT_EQ(rig_.events->events().back().name, "notetaker-calendar");
  EXPECT_EQ(rig_.events->events().back().text, "[]");

  // A settings file that cannot be written (the disk takes no more than 16 bytes per file) is
  // the error; memory keeps the new record.
  Answer unwritable;
  {
    // The inner scope ends the limit again as soon as the call is over; the answer is declared
    // outside to outlive it.
    testing_support::ScopedFileSizeLimit limit(16);
    unwritable = call("notetaker_save_settings", R"({"settings":{"auto_summary":true}})");
  }
  EXPECT_FALSE(unwritable.ok);
  EXPECT_TRUE(notetaker_->settings().auto_summary);
}

TEST_F(NotetakerCommandTest, CalendarPopupPanelAndFolderCommands) {
  // With no calendar stored, a refresh still sends its event and notes the time.
  Answer refreshed = ok_call("notetaker_refresh_calendar");
  EXPECT_EQ(refreshed.value.dump(), "[]");
  EXPECT_EQ(rig_.events->events().back().name, "notetaker-calendar");
  EXPECT_TRUE(notetaker_->calendar_refreshed_at());

  const int64_t now = notetaker::wall_ms(notetaker_->wall());
  notetaker_->set_calendar_events(
      {calendar::CalendarEvent{"over", "Over", now - 7'200'000, now - 3'600'000, false, std::nullopt, {}, false},
       calendar::CalendarEvent{"on", "On", now - 600'000, now + 600'000, false, std::nullopt, {}, false}},
      std::nullopt);
  Answer upcoming = ok_call("notetaker_upcoming");
  // "Over" ended an hour ago and is left out, while the meeting already running counts as
  // upcoming.
  ASSERT_EQ(upcoming.value.size(), 1u);
  EXPECT_EQ(upcoming.value[0].at("id"), "on");
  EXPECT_TRUE(upcoming.value[0].at("join_url").is_null());

  EXPECT_EQ(ok_call("notetaker_live_state").value.dump(), R"({"panel":null,"segments":[]})");
  EXPECT_EQ(ok_call("notetaker_data_dir").value, notetaker_->notetaker_dir().string());
  ok_call("notetaker_open_data_dir");
  EXPECT_EQ(services_->calls(), std::vector<std::string>{"open:" + notetaker_->notetaker_dir().string()});
  // The error of the opener has to reach the caller word for word.
  services_->open_error = "no opener";
  EXPECT_EQ(call("notetaker_open_data_dir").error(), "no opener");

  ok_call("notetaker_open_main", R"({"meetingId":null})");
  EXPECT_EQ(rig_.events->events().back().name, "notetaker-open");
  // A null meeting id is still sent, as the JSON text null.
  EXPECT_EQ(rig_.events->events().back().text, "null");
  ok_call("notetaker_dismiss_popup");
  EXPECT_THAT(rig_.windows->calls(), ::testing::Contains("hide popup"));

  EXPECT_EQ(ok_call("notetaker_summary_available").value, false);
  EXPECT_EQ(call("notetaker_summarize", R"({"id":"missing"})").error(), "Meeting not found");
}

TEST_F(NotetakerCommandTest, TheLiveStateFallsBackToTheStoredTranscript) {
  rig_.work->hold();
  const std::string id = ok_call("notetaker_start", R"({"title":"Call"})").value.get<std::string>();
  ok_call("notetaker_stop");
  ASSERT_TRUE(rig_.work->wait_processed(1));
  // The lines are written out of order on purpose; the answer must have them sorted by start time.
  ASSERT_TRUE(notes::replace_segments(store(), id, {{"them", 600, 900, "second"}, {"me", 0, 500, "first"}}).ok());
  Answer live = ok_call("notetaker_live_state");
  EXPECT_EQ(live.value.at("panel").at("meeting_id"), id);
  EXPECT_EQ(live.value.at("segments").dump(),
            R"([{"speaker":"me","start_ms":0,"end_ms":500,"text":"first"},)"
            R"({"speaker":"them","start_ms":600,"end_ms":900,"text":"second"}])");
  // Once the meeting is gone the panel keeps its state with no lines.
  ok_call("notetaker_delete", R"({"id":")" + id + R"("})");
  // The panel and the transcript are looked up separately, so one may be there without the other.
  EXPECT_EQ(ok_call("notetaker_live_state").value.at("segments").dump(), "[]");
  rig_.work->release();
}

}  // namespace
}  // namespace velto::commands
