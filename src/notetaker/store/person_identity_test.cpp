/*
 * Checks how attendee texts become keys and names, and that attendee lists survive JSON while
 * damaged text reads as an empty list. The functions are pure, so the tests need no store.
 */
#include "notetaker/store/person_identity.h"

#include <gtest/gtest.h>

namespace velto::notes {
namespace {

TEST(PersonIdentity, TableOfAttendeeTexts) {
  // Quotes are dropped only in front of a "<"; a quoted name on its own keeps them in both key and
  // name. The "ßen" row shows that capitalizing can lengthen a text, as ß becomes SS.
  struct Case {
    const char* text;
    std::optional<PersonIdentity> want;
  } cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"<>", std::nullopt},
      {"  Alpha   Beta  ", PersonIdentity{"alpha beta", "Alpha Beta"}},
      {"\"Alpha Beta\" <alpha@example.com>", PersonIdentity{"alpha beta", "Alpha Beta"}},
      {"\"Alpha Beta\"", PersonIdentity{"\"alpha beta\"", "\"Alpha Beta\""}},
      {"Alpha.Beta@Example.com", PersonIdentity{"alpha.beta@example.com", "Alpha Beta"}},
      {"<one_two-three@x.org>", PersonIdentity{"one_two-three@x.org", "One Two Three"}},
      {"@", PersonIdentity{"@", "@"}},
      {"._-@x.org", PersonIdentity{"._-@x.org", "._-@x.org"}},
      {"ßen@x.de", PersonIdentity{"ßen@x.de", "SSen"}},
      {"Ann at ann@x.org", PersonIdentity{"ann at ann@x.org", "Ann at ann@x.org"}},
      {"ÉLISE Durand", PersonIdentity{"élise durand", "ÉLISE Durand"}},
      {"Bob <bob@x.org>>>", PersonIdentity{"bob", "Bob"}},
      {"  <  carol@x.org >>", PersonIdentity{"carol@x.org", "Carol"}},
  };
  for (const auto& c : cases) {
    auto got = person_identity(c.text);
    // Must be fatal: after a mismatch the lines below could read the fields of an empty want.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->key, c.want->key) << c.text;
      EXPECT_EQ(got->name, c.want->name) << c.text;
    }
  }
}

TEST(AttendeesJson, CompactAndEscaped) {
  EXPECT_EQ(attendees_to_json({}), "[]");
  EXPECT_EQ(attendees_to_json({"Ann", "Bob"}), "[\"Ann\",\"Bob\"]");
  EXPECT_EQ(attendees_to_json({"say \"hi\"", "a\\b", "Élise"}), "[\"say \\\"hi\\\"\",\"a\\\\b\",\"Élise\"]");
}

TEST(AttendeesJson, ReadingBackToleratesAnything) {
  EXPECT_EQ(parse_attendees("[\"Ann\",\"Bob\"]  \n"), (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_TRUE(parse_attendees("not json").empty());
  EXPECT_TRUE(parse_attendees("[\"Ann\", 3]").empty());
  EXPECT_TRUE(parse_attendees("{\"a\":1}").empty());
  EXPECT_TRUE(parse_attendees("[\"Ann\"] x").empty());
  // A million nested brackets have to be turned away by the depth check before the parser sees
  // them.
  EXPECT_TRUE(parse_attendees(std::string(1'000'000, '[') + std::string(1'000'000, ']')).empty());
  // Brackets inside a string are not nesting, so this list must pass the same check.
  EXPECT_EQ(parse_attendees("[\"[{x}]\"]"), (std::vector<std::string>{"[{x}]"}));
}

}  // namespace
}  // namespace velto::notes
