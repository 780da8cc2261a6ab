#pragma once
// Calendar feeds that attack the reader, for the tests of the reader and of the app that fetches
// them: a rule of millions of BY entries, and one event of long texts repeated in hundreds of
// occurrences.

#include <cstddef>
#include <string>

namespace velto::calendar::testing {

// One monthly series whose rule lists the days 1 to 9 `month_days` times over in BYMONTHDAY and
// Sunday `sundays` times in BYDAY: it means the Sundays among the first nine days of a month.
// At 1.2 million and 0.8 million entries the feed is 4.8 MB, under the fetch's 5 MB bound.
inline std::string by_list_flood_feed(size_t month_days, size_t sundays, const std::string& uid = "flood") {
  std::string rule = "RRULE:FREQ=MONTHLY;BYMONTHDAY=";
  rule.reserve(rule.size() + 2 * month_days + 3 * sundays + 16);
  for (size_t i = 0; i < month_days; ++i) {
    if (i) rule += ',';
    rule += static_cast<char>('1' + i % 9);
  }
  rule += ";BYDAY=";
  for (size_t i = 0; i < sundays; ++i) rule += i ? ",SU" : "SU";
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nSUMMARY:Flood\r\nDTSTART:20200105T090000Z\r\nDURATION:PT30M\r\n" + rule +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// One event with a UID of `uid_bytes` and a SUMMARY of `title_bytes` (the character "é", two
// bytes, over and over), starting at `first` ("YYYYMMDDTHHMMSSZ") and again at each of the
// `rdates` RDATE values: every occurrence would carry both texts.
inline std::string long_texts_feed(size_t uid_bytes, size_t title_bytes, const std::string& first,
                                   const std::string& rdates) {
  std::string title;
  title.reserve(title_bytes);
  while (title.size() + 2 <= title_bytes) title += "\xC3\xA9";
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + std::string(uid_bytes, 'u') +
         "\r\nSUMMARY:" + title + "\r\nDTSTART:" + first + "\r\nDURATION:PT30M\r\nRDATE:" + rdates +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

}  // namespace velto::calendar::testing
