/*
 * Checks link finding on small hand-built events, with no calendar text parsed. Most cases sit in
 * one table that runs find_join_url from property list to chosen link, so a row fails if any stage
 * of that search changes its result. split_url and decode_entities are also called directly,
 * because their exact output is hard to see through the table. The tests share no state and can
 * run in any order.
 */
#include "notetaker/calendar/meeting_links.h"

#include <gtest/gtest.h>

namespace velto::calendar {
namespace {

// Builds properties in the order given, duplicates included. That order is not the search order:
// the table's first row lists DESCRIPTION first and still expects the X-GOOGLE-CONFERENCE link.
std::vector<IcsProperty> props(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<IcsProperty> out;
  // The braces fill the members by position, and the middle one stays empty, so no row covers a
  // property that has it set.
  for (auto [name, value] : list) out.push_back({name, {}, value});
  return out;
}

TEST(MeetingLinks, FindJoinUrlTable) {
  struct Case {
    const char* what;
    std::vector<IcsProperty> props;
    // nullopt means that no link may be found, which differs from finding an empty one.
    std::optional<std::string> link;
  } cases[] = {
      {"conference property beats description",
       props({{"DESCRIPTION", "Join https://zoom.us/j/123"}, {"X-GOOGLE-CONFERENCE", "https://meet.google.com/abc-defg-hij"}}),
       "https://meet.google.com/abc-defg-hij"},
      {"map link passed over for Teams",
       props({{"LOCATION", "Room 4"},
              {"DESCRIPTION", "Map: https://maps.example.com/x then https://teams.microsoft.com/l/meetup-join/19%3a"}}),
       "https://teams.microsoft.com/l/meetup-join/19%3a"},
      {"sentence punctuation trimmed", props({{"DESCRIPTION", "Call (https://zoom.us/j/55)."}}), "https://zoom.us/j/55"},
      {"single-quoted href", props({{"X-ALT-DESC", "<a href='https://whereby.com/room'>Join</a>"}}),
       "https://whereby.com/room"},
      {"anchor text is the link", props({{"X-ALT-DESC", "<a href=\"https://zoom.us/j/9\">https://zoom.us/j/9</a>"}}),
       "https://zoom.us/j/9"},
      {"escaped ampersands", props({{"DESCRIPTION", "https://acme.zoom.us/j/1?pwd=a&amp;uname=b"}}),
       "https://acme.zoom.us/j/1?pwd=a&uname=b"},
      {"meet start page is not a meeting", props({{"DESCRIPTION", "https://meet.google.com/ and more"}}), std::nullopt},
      {"zoom profile is not a meeting", props({{"DESCRIPTION", "https://zoom.us/profile"}}), std::nullopt},
      {"webex j.php on subdomain", props({{"DESCRIPTION", "https://acme.webex.com/acme/j.php?MTID=m1"}}),
       "https://acme.webex.com/acme/j.php?MTID=m1"},
      {"zoommtg link", props({{"URL", "zoommtg://zoom.us/join?confno=1"}}), "zoommtg://zoom.us/join?confno=1"},
      {"redirect unwrapped",
       props({{"DESCRIPTION", "https://www.google.com/url?sa=D&q=https%3A%2F%2Fzoom.us%2Fj%2F77%3Fpwd%3Dx&ust=1"}}),
       "https://zoom.us/j/77?pwd=x"},
      {"redirect to news skipped, next link found",
       props({{"DESCRIPTION", "https://www.google.com/url?q=https%3A%2F%2Fnews.example.com%2F then https://meet.jit.si/team"}}),
       "https://meet.jit.si/team"},
      {"whereby root is not a room", props({{"DESCRIPTION", "https://whereby.com/"}}), std::nullopt},
      {"capitals kept", props({{"DESCRIPTION", "HTTPS://ZOOM.US/J/42"}}), "HTTPS://ZOOM.US/J/42"},
      {"entity-escaped html still yields the href",
       props({{"DESCRIPTION", "&lt;a href=&quot;https://zoom.us/j/5&quot;&gt;join&lt;/a&gt;"}}), "https://zoom.us/j/5"},
      {"slack huddle", props({{"DESCRIPTION", "https://app.slack.com/huddle/T1/C2"}}), "https://app.slack.com/huddle/T1/C2"},
      {"teams personal", props({{"DESCRIPTION", "https://teams.live.com/meet/9388"}}), "https://teams.live.com/meet/9388"},
      {"zoom lookalike host", props({{"DESCRIPTION", "https://evilzoom.us/j/1"}}), std::nullopt},
      {"nothing", props({{"SUMMARY", "https://zoom.us/j/1"}}), std::nullopt},
      // Unicode white space ends a link: U+00A0 no-break, U+2003 em, U+3000 ideographic space.
      {"no-break space ends the link", props({{"DESCRIPTION", "https://zoom.us/j/123456789\u00a0Passcode: 1"}}),
       "https://zoom.us/j/123456789"},
      {"em space ends the link", props({{"DESCRIPTION", "https://meet.google.com/abc-defg-hij\u2003(Meet)"}}),
       "https://meet.google.com/abc-defg-hij"},
      {"ideographic space ends the link", props({{"DESCRIPTION", "https://meet.jit.si/team\u3000\u4f1a\u8b70"}}),
       "https://meet.jit.si/team"},
      {"no-break space after an unquoted href", props({{"X-ALT-DESC", "<a href=https://zoom.us/j/8\u00a0rel=x>Join</a>"}}),
       "https://zoom.us/j/8"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and `what` tells which
  // row it was. The comparison is exact, so letter case and trailing punctuation count.
  for (const auto& c : cases) EXPECT_EQ(find_join_url(c.props), c.link) << c.what;
}

TEST(MeetingLinks, SplitUrl) {
  // One input covers several rules: "user:pw@" and ":443" are dropped, scheme and host are
  // lowered, and the rest stays as written.
  auto p = split_url("HTTPS://user:pw@Zoom.US:443/j/1?x#y");
  // Must stop the test here, since the next lines dereference p.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "zoom.us");
  EXPECT_EQ(p->rest, "/j/1?x#y");
  // Without a scheme there is no result, even though the text looks like a host and path.
  EXPECT_FALSE(split_url("zoom.us/j/1"));
  // No "/" is made up when nothing follows the host.
  EXPECT_EQ(split_url("http://host")->rest, "");
}

TEST(MeetingLinks, DecodeEntitiesDecodesAmpersandLast) {
  // Were &amp; decoded first, "&amp;lt;" would become "&lt;" and then "<". The expected text ends
  // in two spaces: the literal one and the one from &nbsp;.
  EXPECT_EQ(decode_entities("&amp;lt; &lt;b&gt; &#39;&#x27; &nbsp;"), "&lt; <b> ''  ");
}

}  // namespace
}  // namespace velto::calendar
