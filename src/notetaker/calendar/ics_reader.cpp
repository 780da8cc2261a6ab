/*
 * Turns iCalendar text into events, each a flat list of properties, plus time zone locations and
 * the owner's address. read_ics_document evens out line ends, joins folded lines, parses each with
 * read_line and follows BEGIN and END on a stack of component names. The innermost component
 * decides where a property goes. The text helpers change ASCII letters only and trim Unicode white
 * space, so UTF-8 text passes through whole.
 */
#include "notetaker/calendar/ics_reader.h"

#include <algorithm>

namespace velto::calendar {
namespace {

// Length of the Unicode White_Space character at the start of s, or 0.
size_t white_space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // The two-byte characters U+0085 (next line) and U+00A0 (no-break space).
  if (c == 0xC2 && s.size() >= 2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    if (d == 0x85 || d == 0xA0) return 2;
  }
  if (c == 0xE1 && s.size() >= 3 && static_cast<unsigned char>(s[1]) == 0x9A &&
      static_cast<unsigned char>(s[2]) == 0x80)
    return 3;  // U+1680
  if (c == 0xE2 && s.size() >= 3) {
    unsigned char d = static_cast<unsigned char>(s[1]), e = static_cast<unsigned char>(s[2]);
    // U+2000 to U+200A, then U+2028, U+2029 and U+202F.
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (d == 0x81 && e == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && s.size() >= 3 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) == 0x80)
    return 3;  // U+3000
  return 0;
}

// Length of the Unicode White_Space character ending s, or 0.
size_t white_space_suffix(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    // A longer tail must begin on a lead byte, not a continuation byte, and must be one white
    // space character from end to end. For "a" followed by C2 A0, the one-byte tail A0 matches
    // nothing and the two-byte tail gives 2.
    if ((len == 1 || (static_cast<unsigned char>(tail[0]) & 0xC0) != 0x80) && white_space_prefix(tail) == len)
      return len;
  }
  return 0;
}

// Splits at every separator that is outside double quotes.
std::vector<std::string_view> split_unquoted(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    else if (s[i] == sep && !quoted) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is added even when empty, so the result always has at least one element;
  // read_line relies on this for pieces[0] and begin() + 1.
  out.push_back(s.substr(start));
  return out;
}

// Takes off every quote at either end, not just one pair; quotes inside the text stay.
std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::optional<IcsProperty> read_line(std::string_view line) {
  if (trim_unicode(line).empty()) return std::nullopt;
  bool quoted = false;
  // The first colon outside quotes ends the name and parameters. In ATTENDEE;CN="Doe:
  // Jane":mailto:x the quoted colon is passed over, and the value keeps its own colon as
  // "mailto:x".
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;
  auto pieces = split_unquoted(line.substr(0, colon), ';');
  IcsProperty prop;
  prop.name = ascii_upper(trim_unicode(pieces[0]));
  if (prop.name.empty()) return std::nullopt;
  prop.params = parse_ics_params(std::vector<std::string_view>(pieces.begin() + 1, pieces.end()));
  // Kept raw, with its spaces and backslash escapes; callers trim or unescape where the property
  // calls for it.
  prop.value = std::string(line.substr(colon + 1));
  return prop;
}

}  // namespace

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

bool istarts_with_ascii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

// The result is a view into the caller's text and lives no longer than that text does.
std::string_view trim_unicode(std::string_view s) {
  while (size_t n = white_space_prefix(s)) s.remove_prefix(n);
  while (size_t n = white_space_suffix(s)) s.remove_suffix(n);
  return s;
}

const IcsProperty* first_named(const ParsedEvent& props, std::string_view name) {
  for (const auto& p : props)
    if (p.name == name) return &p;
  return nullptr;
}

const IcsParam* IcsProperty::param(std::string_view wanted) const {
  for (const auto& p : params)
    if (p.name == wanted) return &p;
  return nullptr;
}

std::vector<IcsParam> parse_ics_params(const std::vector<std::string_view>& pieces) {
  std::vector<IcsParam> out;
  for (auto piece : pieces) {
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    out.push_back({ascii_upper(trim_unicode(piece.substr(0, eq))), strip_quotes(trim_unicode(piece.substr(eq + 1)))});
  }
  return out;
}

std::string unescape_ics_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash takes the next character with it, so an escaped backslash followed by n gives a
    // backslash and an n, not a line feed. A backslash at the very end has nothing to escape and
    // is kept.
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[++i];
      out.push_back(next == 'n' || next == 'N' ? '\n' : next);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> owner_email_from_calendar_name(std::string_view name) {
  auto text = trim_unicode(name);
  if (text.empty()) return std::nullopt;
  // Trying every byte offset is sound in UTF-8, because no white space character starts with a
  // continuation byte. An inner space marks a display name such as "Work calendar".
  for (size_t i = 0; i < text.size(); ++i)
    if (white_space_prefix(text.substr(i))) return std::nullopt;
  auto at = text.find('@');
  if (at == std::string_view::npos || at == 0 || text.find('@', at + 1) != std::string_view::npos ||
      at + 1 >= text.size())
    return std::nullopt;
  auto domain = text.substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.front() == '.' || text.back() == '.') return std::nullopt;
  return ascii_lower(text);
}

IcsDocument read_ics_document(std::string_view raw) {
  // Byte order marks at the very start, however many.
  while (raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // CR LF and a lone CR both become one line feed, so the code below splits at a single
    // character.
    if (raw[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text.push_back(raw[i]);
    }
  }

  // Unfold continuation lines into the line they continue.
  std::vector<std::string> lines;
  size_t start = 0;
  // Running up to and including text.size() reads a last line that has no line end. Text that does
  // end in one yields an extra empty line, which read_line drops.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
      // Only the first white space character is the fold mark; a second belongs to the value.
      // "Team" continued by two spaces and "sync" gives "Team sync", by one space "Teamsync".
      lines.back().append(line.substr(1));
    } else {
      lines.emplace_back(line);
    }
    start = end + 1;
  }

  IcsDocument doc;
  std::vector<std::string> stack;
  std::optional<ParsedEvent> current;
  std::optional<std::string> current_tzid;
  std::optional<std::string> calendar_name;
  for (const auto& line : lines) {
    auto prop = read_line(line);
    if (!prop) continue;
    if (prop->name == "BEGIN") {
      std::string component = ascii_upper(trim_unicode(prop->value));
      // Forgets the previous zone's name, so a zone without a TZID cannot file its location under
      // the one before.
      if (component == "VTIMEZONE") current_tzid.reset();
      // Starting afresh discards an event still open, so one that lacks its END line is dropped
      // when the next begins.
      if (component == "VEVENT") current = ParsedEvent{};
      stack.push_back(std::move(component));
      continue;
    }
    if (prop->name == "END") {
      std::string component = ascii_upper(trim_unicode(prop->value));
      // Closes the nearest open component of this name together with anything left open inside it.
      // With VCALENDAR and VEVENT open, END:VCALENDAR empties the stack; an END that matches
      // nothing leaves it as it is.
      for (size_t depth = stack.size(); depth-- > 0;) {
        if (stack[depth] == component) {
          stack.resize(depth);
          break;
        }
      }
      // An event is handed over only at its END, and resetting current makes a second END:VEVENT
      // in a row do nothing.
      if (component == "VEVENT" && current) {
        doc.events.push_back(std::move(*current));
        current.reset();
      }
      continue;
    }
    if (stack.empty()) continue;
    const std::string& inner = stack.back();
    // Compares the innermost component alone, so the DESCRIPTION of a VALARM nested in an event
    // does not become the event's own.
    if (inner == "VEVENT") {
      if (current) current->push_back(std::move(*prop));
    } else if (inner == "VTIMEZONE") {
      if (prop->name == "TZID") {
        current_tzid = std::string(trim_unicode(prop->value));
      } else if (prop->name == "X-LIC-LOCATION" && current_tzid) {
        // Needs the TZID line before the location line; if a TZID turns up again, its later
        // location wins.
        doc.tzid_locations[*current_tzid] = std::string(trim_unicode(prop->value));
      }
    } else if (inner == "VCALENDAR" && stack.size() == 1 && prop->name == "X-WR-CALNAME") {
      // Taken only directly under an outermost VCALENDAR; when the name is repeated, the last one
      // counts.
      calendar_name = unescape_ics_text(prop->value);
    }
  }
  if (calendar_name) doc.owner_email = owner_email_from_calendar_name(*calendar_name);
  return doc;
}

}  // namespace velto::calendar
