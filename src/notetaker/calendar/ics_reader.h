#pragma once
// Reading an iCalendar document into the properties of its VEVENTs and the calendar-level
// facts the event reader needs. Lenient: lines and components that do not fit are skipped.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velto::calendar {

struct IcsParam {
  std::string name;   // trimmed, ASCII upper-cased
  std::string value;  // trimmed, surrounding double quotes removed, not unescaped
};

struct IcsProperty {
  std::string name;  // trimmed, ASCII upper-cased
  std::vector<IcsParam> params;
  std::string value;  // after the first unquoted colon, as written

  // The first parameter with this (upper-case) name.
  const IcsParam* param(std::string_view name) const;
};

using ParsedEvent = std::vector<IcsProperty>;

// The first property with this (upper-case) name, or null.
const IcsProperty* first_named(const ParsedEvent& props, std::string_view name);
// TZID as written in a VTIMEZONE → its X-LIC-LOCATION.
using TzidLocationMap = std::unordered_map<std::string, std::string>;

struct IcsDocument {
  std::vector<ParsedEvent> events;  // document order
  TzidLocationMap tzid_locations;
  std::optional<std::string> owner_email;
};

IcsDocument read_ics_document(std::string_view text);

// Parameter pieces ("CN=Ann", "TZID=\"Europe/Paris\"") to parameters; pieces without "=" drop.
std::vector<IcsParam> parse_ics_params(const std::vector<std::string_view>& pieces);

// Backslash escapes of TEXT values: \n and \N become a line feed, \x becomes x.
std::string unescape_ics_text(std::string_view text);

// The calendar owner's address from X-WR-CALNAME, when it is one well-formed address.
std::optional<std::string> owner_email_from_calendar_name(std::string_view name);

// Text helpers shared by the calendar readers.
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view s, std::string_view prefix);
// Trims Unicode White_Space (UTF-8) at both ends.
std::string_view trim_unicode(std::string_view s);

}  // namespace velto::calendar
