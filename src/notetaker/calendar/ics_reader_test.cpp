/*
 * Feeds small documents to read_ics_document and checks which properties survive, along with line
 * ends, folding, nesting and zone locations. Tables cover the owner's address and the backslash
 * escapes. Several inputs are broken on purpose, since the reader is meant to skip bad lines and
 * unfinished events and go on.
 */
#include "notetaker/calendar/ics_reader.h"

#include <gtest/gtest.h>

namespace velto::calendar {
namespace {

const IcsProperty* find(const ParsedEvent& e, const std::string& name) {
  for (const auto& p : e)
    if (p.name == name) return &p;
  return nullptr;
}

TEST(IcsReader, ByteOrderMarksAndCrLineEndsReadLikeLf) {
  std::string lf = "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\nSUMMARY:Hi\nEND:VEVENT\nEND:VCALENDAR\n";
  // Two marks and lone CR line ends. The literal is split after \xBF because a hex escape swallows
  // every hex digit that follows, and the B and E of BEGIN are such digits.
  std::string cr = "\xEF\xBB\xBF\xEF\xBB\xBF" "BEGIN:VCALENDAR\rBEGIN:VEVENT\rUID:a\rSUMMARY:Hi\rEND:VEVENT\rEND:VCALENDAR\r";
  std::string crlf = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Hi\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  for (const auto& text : {cr, crlf}) {
    auto a = read_ics_document(lf), b = read_ics_document(text);
    ASSERT_EQ(b.events.size(), 1u);
    ASSERT_EQ(a.events[0].size(), b.events[0].size());
    for (size_t i = 0; i < a.events[0].size(); ++i) EXPECT_EQ(a.events[0][i].value, b.events[0][i].value);
  }
}

TEST(IcsReader, LinesUnfoldParametersAndQuotedColons) {
  auto doc = read_ics_document(
      "BEGIN:VEVENT\n"
      "SUMMARY:Team\n"
      " sync\n"
      "DESCRIPTION:Team\n"
      "  sync\n"
      "dtstart;tzid=\"America/New_York\":20260305T090000\n"
      "ATTENDEE;CN=\"Doe: Jane\";PARTSTAT=ACCEPTED;junk:mailto:jane@x.org\n"
      "no colon here\n"
      ":empty name\n"
      "END:VEVENT\n");
  ASSERT_EQ(doc.events.size(), 1u);
  const auto& e = doc.events[0];
  // The single space that marks the fold is removed, so the two halves join without a gap.
  EXPECT_EQ(find(e, "SUMMARY")->value, "Teamsync");
  EXPECT_EQ(find(e, "DESCRIPTION")->value, "Team sync");
  // Written in lower case in the input; names of properties and parameters are both found in upper
  // case.
  const auto* dt = find(e, "DTSTART");
  ASSERT_TRUE(dt);
  ASSERT_EQ(dt->params.size(), 1u);
  EXPECT_EQ(dt->params[0].name, "TZID");
  EXPECT_EQ(dt->params[0].value, "America/New_York");
  EXPECT_EQ(dt->value, "20260305T090000");
  const auto* att = find(e, "ATTENDEE");
  ASSERT_TRUE(att);
  EXPECT_EQ(att->value, "mailto:jane@x.org");
  ASSERT_EQ(att->params.size(), 2u);  // "junk" has no "=" and is dropped
  EXPECT_EQ(att->params[0].value, "Doe: Jane");
  // SUMMARY, DESCRIPTION, DTSTART and ATTENDEE; the line without a colon and the one with an empty
  // name leave nothing behind.
  EXPECT_EQ(e.size(), 4u);
}

TEST(IcsReader, ComponentsNestingAlarmsAndTimeZones) {
  auto doc = read_ics_document(
      "BEGIN:VCALENDAR\n"
      "X-WR-CALNAME:Jane.Doe@Example.COM\n"
      "BEGIN:VTIMEZONE\nTZID:Custom Zone\nX-LIC-LOCATION:Europe/Paris\n"
      "BEGIN:STANDARD\nTZID:ignored\nEND:STANDARD\nEND:VTIMEZONE\n"
      "BEGIN:VEVENT\nUID:1\nBEGIN:VALARM\nTRIGGER:-PT5M\nDESCRIPTION:alarm\nEND:VALARM\nSUMMARY:kept\nEND:VEVENT\n"
      "END:VEVENT\n"
      "BEGIN:VEVENT\nUID:2\nEND:VCALENDAR\n"
      "BEGIN:VEVENT\nUID:3\n");
  // Only event 1 is both begun and ended. The extra END:VEVENT adds nothing, event 2 is cut off by
  // END:VCALENDAR and replaced at the next BEGIN, and event 3 never ends.
  ASSERT_EQ(doc.events.size(), 1u);
  EXPECT_EQ(find(doc.events[0], "TRIGGER"), nullptr);
  EXPECT_EQ(find(doc.events[0], "DESCRIPTION"), nullptr);
  // The SUMMARY follows the alarm, so this shows that properties go to the event again once
  // END:VALARM has closed the inner component.
  EXPECT_EQ(find(doc.events[0], "SUMMARY")->value, "kept");
  EXPECT_EQ(doc.tzid_locations.at("Custom Zone"), "Europe/Paris");
  EXPECT_EQ(doc.owner_email, "jane.doe@example.com");
}

TEST(IcsReader, OwnerEmailTable) {
  struct Case {
    const char* name;
    std::optional<std::string> email;
  } cases[] = {
      {"Ann@Example.org", "ann@example.org"}, {"Work calendar", std::nullopt}, {"@example.org", std::nullopt},
      {"ann@", std::nullopt},                 {"a@b@c.org", std::nullopt},     {"ann@example", std::nullopt},
      {"ann@.example.org", std::nullopt},     {"ann@example.org.", std::nullopt}, {"ann smith@x.org", std::nullopt},
      {"  ann@x.org ", "ann@x.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(owner_email_from_calendar_name(c.name), c.email) << c.name;
}

TEST(IcsReader, UnescapeText) {
  EXPECT_EQ(unescape_ics_text("a\\nb\\Nc"), "a\nb\nc");
  // The C++ literal is two backslashes and an n; the first pair becomes one backslash and the n
  // stays a letter.
  EXPECT_EQ(unescape_ics_text("\\\\n"), "\\n");
  EXPECT_EQ(unescape_ics_text("x\\,y\\;z"), "x,y;z");
  EXPECT_EQ(unescape_ics_text("end\\"), "end\\");
}

}  // namespace
}  // namespace velto::calendar
