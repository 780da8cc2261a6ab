/*
 * Pins the JSON contract with the front end in both directions: records are compared as whole
 * dumped strings, so a moved, renamed or dropped key fails, and queries are decoded from JSON text
 * with the exact error message expected for each bad one.
 */
#include "notetaker/store/notes_json.h"

#include <gtest/gtest.h>

namespace velto::notes {
namespace {

TEST(NotesJson, RecordsKeepDeclaredKeyOrderAndNulls) {
  NoteRow row{.id = "n", .title = "T", .started_at = 5, .duration_ms = 6, .status = MeetingStatus::Ready,
              .has_summary = true, .attendees = {"Ann"}, .folder_id = std::nullopt, .source = NoteSource::File,
              .snippet = std::nullopt};
  EXPECT_EQ(to_json(NotePage{{row}, 1}).dump(),
            R"({"rows":[{"id":"n","title":"T","started_at":5,"duration_ms":6,"status":"ready","has_summary":true,)"
            R"("attendees":["Ann"],"folder_id":null,"source":"file","snippet":null}],"total":1})");
  // Only the id and segments are set, so the expected text also pins the defaults of
  // MeetingDetail, such as status "failed" and source "velto".
  MeetingDetail d;
  d.id = "m";
  d.segments = {{"me", 1, 2, "hi"}};
  EXPECT_EQ(to_json(d).dump(),
            R"({"id":"m","title":"","started_at":0,"duration_ms":0,"status":"failed","error":null,"notice":null,)"
            R"("join_url":null,"attendees":[],"summary":null,"segments":[{"speaker":"me","start_ms":1,"end_ms":2,"text":"hi"}],)"
            R"("folder_id":null,"source":"velto"})");
  // The total of 3 differs from the folder's count of 2: it is passed through, not summed from the
  // folders.
  EXPECT_EQ(to_json(FolderList{3, {{"f1", "A", 2}}}).dump(), R"({"total":3,"folders":[{"id":"f1","name":"A","count":2}]})");
}

TEST(NotesJson, DecodeNoteQuery) {
  struct Case {
    const char* json;
    const char* error;  // nullptr when it decodes
  } cases[] = {
      {R"({"sort":"title","limit":0,"offset":0})", nullptr},
      {R"({"search":"x","folder":null,"source":{"wispr":null},"sort":"newest","limit":5,"offset":1,"extra":1})", nullptr},
      {R"([null,null,"ann",1,2,true,"file","oldest",10,0])", nullptr},
      {R"({"limit":0,"offset":0})", "missing field `sort`"},
      {R"({"sort":"newest","offset":0})", "missing field `limit`"},
      {R"({"sort":"best","limit":0,"offset":0})", "unknown variant `best`, expected one of `newest`, `oldest`, `longest`, `title`"},
      {R"({"source":"granola","sort":"newest","limit":0,"offset":0})", "unknown variant `granola`, expected one of `velto`, `wispr`, `file`"},
      {R"({"sort":"newest","limit":4294967296,"offset":0})", "invalid `limit`: out of range for u32"},
      {R"({"sort":"newest","limit":1.5,"offset":0})", "invalid `limit`: expected an integer"},
      {R"({"sort":"newest","limit":-1,"offset":0})", "invalid `limit`: out of range for u32"},
      {R"([1,2])", "invalid length 2, expected struct NoteQuery with 10 elements"},
  };
  for (const auto& c : cases) {
    auto q = decode_note_query(nlohmann::json::parse(c.json));
    if (c.error) {
      // ASSERT stops the test here if the query decoded after all, so error() is read only on a
      // failed result.
      ASSERT_FALSE(q.ok()) << c.json;
      EXPECT_EQ(q.error(), c.error) << c.json;
    } else {
      EXPECT_TRUE(q.ok()) << c.json << ": " << q.error();
    }
  }
  // The table checks only that good queries decode; this one checks where array values land.
  // Neighbours differ (dates 1 and 2, limit 10 and offset 3), so swapped positions would show.
  auto q = decode_note_query(nlohmann::json::parse(R"([null,null,"ann",1,2,true,"file","oldest",10,3])"));
  ASSERT_TRUE(q.ok());
  // Comparing the optional itself makes an unset filter fail the check without dereferencing an
  // empty value.
  EXPECT_EQ(q->person, "ann");
  EXPECT_EQ(q->date_to, 2);
  EXPECT_EQ(q->has_summary, true);
  EXPECT_EQ(q->source, NoteSource::File);
  EXPECT_EQ(q->sort, NoteSort::Oldest);
  EXPECT_EQ(q->offset, 3u);
}

}  // namespace
}  // namespace velto::notes
