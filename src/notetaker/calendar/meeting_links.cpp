/*
 * Finds the link for joining an online meeting among an event's properties. find_join_url turns
 * each candidate property into plain text, pulls out links one by one, trims them, unwraps a
 * search redirect and returns the first that is_meeting_link accepts. split_url supplies the
 * lower-cased scheme and host that those checks compare. The regular expressions are compiled on
 * first use and then shared by all calls.
 */
#include "notetaker/calendar/meeting_links.h"

#include <re2/re2.h>

#include <array>
#include <string>
#include <string_view>

#include "utils/utf8.h"

namespace velto::calendar {
namespace {

// The services' well-known meeting hosts.
constexpr std::string_view kZoomDomain = "zoom.us";
constexpr std::string_view kZoomGovDomain = "zoomgov.com";
constexpr std::string_view kTeamsPersonalHost = "teams.live.com";
constexpr std::string_view kTeamsWorkHost = "teams.microsoft.com";
constexpr std::string_view kMeetHost = "meet.google.com";
constexpr std::string_view kWebexDomain = "webex.com";
constexpr std::string_view kWherebyDomain = "whereby.com";
constexpr std::string_view kJitsiHost = "meet.jit.si";
constexpr std::string_view kSlackHost = "app.slack.com";
constexpr std::string_view kGoogleSearchHost = "google.com";
constexpr std::string_view kGoogleSearchWwwHost = "www.google.com";

// In order of preference: find_join_url goes through the whole event for one name before it tries
// the next. The names are upper case because read_line stores them so and the comparison is exact.
constexpr std::array<std::string_view, 7> kConferenceProperties = {
    "X-GOOGLE-CONFERENCE", "X-MICROSOFT-SKYPETEAMSMEETINGURL", "X-MICROSOFT-ONLINEMEETINGEXTERNALLINK",
    "LOCATION",            "DESCRIPTION",                      "URL",
    "X-ALT-DESC"};

// The patterns are written with \s, which in RE2 is ASCII white space only; each \s becomes
// Unicode white space here, so that a link followed by a no-break, em or ideographic space ends
// there. Inside a class the members are spliced in, outside a class a class of its own.
std::string with_unicode_space(std::string_view pattern) {
  // Class members without their brackets: tab to carriage return, U+0085 and all Unicode
  // separators, which include the plain and the no-break space.
  constexpr std::string_view kMembers = R"(\t-\r\x{85}\p{Z})";
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // An escape is copied as a pair, so an escaped bracket does not open or close a class. Outside
    // a class \s* becomes [members]*, while [^\s>] becomes [^members>], since brackets there would
    // nest.
    if (c == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        out.append(in_class ? "" : "[").append(kMembers).append(in_class ? "" : "]");
      } else {
        out.append(pattern.substr(i, 2));
      }
      ++i;
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A ']' right after "[" or "[^" is a member, not the end of the class.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

const re2::RE2& html_tag_pattern() {
  // A tag needs a letter right after "<" or "</" and white space before its attributes. So "a < b"
  // stays text, and so does a bare link in angle brackets, because the colon after its scheme fits
  // no tag.
  static const re2::RE2 p(with_unicode_space(R"re((?s)</?[a-zA-Z][a-zA-Z0-9]*(?:\s[^>]*)?/?>)re"));
  return p;
}
const re2::RE2& href_pattern() {
  // One group for each way to write the value: in double quotes, in single quotes or bare. At most
  // one of them takes part in a match.
  static const re2::RE2 p(with_unicode_space(R"re((?is)\bhref\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re"));
  return p;
}
const re2::RE2& link_pattern() {
  // Ends at white space, angle brackets, quotes, a backtick or a backslash; punctuation at the end
  // is still included and left to trim_link_end.
  static const re2::RE2 p(with_unicode_space(R"re((?i)\b(?:https?|zoommtg|zoomus)://[^\s<>"'`\\]+)re"));
  return p;
}
const re2::RE2& meet_code_pattern() {
  // Three, four and three letters, or a lookup path, followed by "/", "?", "#" or the end:
  // "/abc-defg-hij?x=1" matches, "/abc-defg-hijk" does not.
  static const re2::RE2 p(R"re((?i)^/(?:[a-z]{3}-[a-z]{4}-[a-z]{3}|lookup/[^/?#]+)(?:[/?#]|$))re");
  return p;
}

bool is_link_end(char c) {
  switch (c) {
    case '.': case ',': case ';': case ':': case '!': case '?':
    case ')': case ']': case '}': case '\'': case '"': case '*':
      return true;
    default:
      return false;
  }
}

bool domain_or_subdomain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The byte before the suffix must be a dot: "us02web.zoom.us" belongs to "zoom.us", "notzoom.us"
  // does not. The size test also refuses a bare ".zoom.us" and keeps the index in range.
  return host.size() > domain.size() + 1 && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// from must not be empty, or the position would never advance. Replaced text is not scanned again.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size())
    out.append(s.substr(pos, hit - pos)).append(to);
  return out.append(s.substr(pos));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = ascii_lower(text.substr(0, sep));
  std::string_view after = text.substr(sep + 3);
  // With no "/", "?" or "#" this is npos, and the authority is everything after the scheme.
  size_t end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  authority = authority.substr(0, authority.find(':'));
  parts.host = ascii_lower(authority);
  parts.rest = end == std::string_view::npos ? std::string() : std::string(after.substr(end));
  return parts;
}

std::string trim_link_end(std::string_view link) {
  while (!link.empty() && is_link_end(link.back())) link.remove_suffix(1);
  return std::string(link);
}

std::string strip_html(std::string_view text) {
  // Each tag becomes a space, or " {href} " when it carries a link, so anchors keep their target.
  std::string out;
  size_t pos = 0;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece match;
  // Matching from pos inside the whole text, not on a cut copy, keeps match pointing into text, so
  // the subtraction below gives its offset.
  while (pos < text.size() && html_tag_pattern().Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    size_t start = static_cast<size_t>(match.data() - text.data());
    out.append(text.substr(pos, start - pos));
    re2::StringPiece groups[4];
    std::string_view href;
    if (href_pattern().Match(match, 0, match.size(), re2::RE2::UNANCHORED, groups, 4)) {
      for (int g = 1; g <= 3; ++g) {
        // A group that took no part has a null pointer, while href="" gives an empty group that is
        // not null and so ends the search.
        if (groups[g].data() != nullptr) {
          href = std::string_view(groups[g].data(), groups[g].size());
          break;
        }
      }
      out.append(" ").append(href).append(" ");
    } else {
      // The space keeps words on either side of a tag from running together, which could glue text
      // to a link.
      out.append(" ");
    }
    pos = start + match.size();  // a tag is never empty
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string decode_entities(std::string_view text) {
  // "&amp;" last, so "&amp;lt;" decodes to "&lt;" and not to "<".
  std::string s = replace_all(text, "&nbsp;", " ");
  s = replace_all(s, "&lt;", "<");
  s = replace_all(s, "&gt;", ">");
  s = replace_all(s, "&quot;", "\"");
  s = replace_all(s, "&#39;", "'");
  s = replace_all(s, "&#x27;", "'");
  return replace_all(s, "&amp;", "&");
}

std::optional<std::string> unwrap_redirect_link(std::string_view link) {
  auto parts = split_url(link);
  if (!parts || (parts->host != kGoogleSearchHost && parts->host != kGoogleSearchWwwHost) ||
      !starts_with(parts->rest, "/url?"))
    return std::nullopt;
  std::string_view query = std::string_view(parts->rest).substr(parts->rest.find('?') + 1);
  std::optional<std::string_view> encoded;
  size_t start = 0;
  // The first parameter named q or url wins, in query order; other parameters are passed over up
  // to the next "&".
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (starts_with(piece, "q=")) {
      encoded = piece.substr(2);
      break;
    }
    if (starts_with(piece, "url=")) {
      encoded = piece.substr(4);
      break;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (!encoded) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < encoded->size(); ++i) {
    char c = (*encoded)[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < encoded->size() && hex_value((*encoded)[i + 1]) >= 0 &&
               hex_value((*encoded)[i + 2]) >= 0) {
      // Two hex digits make one byte: "%3A" is 3 * 16 + 10 = 58, a colon. A "%" without two hex
      // digits after it is kept as it stands.
      bytes.push_back(static_cast<char>(hex_value((*encoded)[i + 1]) * 16 + hex_value((*encoded)[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Decoding can produce bytes that are not valid UTF-8, hence the conversion, and can uncover new
  // punctuation at the end, hence another trim.
  return trim_link_end(utf8_lossy(bytes));
}

bool is_meeting_link(const UrlParts& p) {
  // Paths are compared in lower case on this copy; scheme and host are expected in lower case
  // already, as split_url makes them.
  const std::string rest = ascii_lower(p.rest);
  const bool web = p.scheme == "http" || p.scheme == "https";
  // The app schemes are accepted with any host that is not empty; the path is not looked at.
  if (p.scheme == "zoomus" || p.scheme == "zoommtg") return !p.host.empty();
  if (!web) return false;
  if (domain_or_subdomain(p.host, kZoomDomain) || domain_or_subdomain(p.host, kZoomGovDomain))
    return starts_with(rest, "/j/") || starts_with(rest, "/my/") || starts_with(rest, "/wc/");
  if (p.host == kTeamsPersonalHost) return starts_with(rest, "/meet/");
  if (p.host == kTeamsWorkHost) return starts_with(rest, "/l/meetup-join/") || starts_with(rest, "/meet/");
  if (p.host == kMeetHost) return re2::RE2::PartialMatch(p.rest, meet_code_pattern());
  if (domain_or_subdomain(p.host, kWebexDomain))
    return rest.find("/meet/") != std::string::npos || rest.find("/join/") != std::string::npos ||
           rest.find("/j.php") != std::string::npos;
  // More than the lone "/" is needed, so the service's front page does not count as a meeting.
  if (domain_or_subdomain(p.host, kWherebyDomain)) return p.rest.size() > 1;
  if (p.host == kJitsiHost) return p.rest.size() > 1;
  if (p.host == kSlackHost) return starts_with(rest, "/huddle/");
  return false;
}

std::optional<std::string> find_join_url(const std::vector<IcsProperty>& properties) {
  for (auto name : kConferenceProperties) {
    for (const auto& prop : properties) {
      if (prop.name != name) continue;
      // The order matters. Unescaping first restores line feeds and commas inside tags; stripping
      // before decoding keeps an escaped "&lt;" from being taken for a tag; decoding last also
      // turns "&amp;" in the kept href targets back into "&".
      std::string text = decode_entities(strip_html(unescape_ics_text(prop.value)));
      re2::StringPiece whole(text);
      re2::StringPiece match;
      size_t pos = 0;
      while (pos < text.size() && link_pattern().Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
        // Moves past the whole match before the link is judged, so a rejected link is not found
        // again and the loop ends.
        pos = static_cast<size_t>(match.data() - text.data()) + std::max<size_t>(match.size(), 1);
        std::string link = trim_link_end(std::string_view(match.data(), match.size()));
        // Unwrapped once, before the check, so the caller gets the target and not the redirect.
        if (auto target = unwrap_redirect_link(link)) link = *target;
        auto parts = split_url(link);
        // A link that is no meeting link only moves the search on, so an agenda link ahead of the
        // real one does no harm.
        if (parts && is_meeting_link(*parts)) return link;
      }
    }
  }
  return std::nullopt;
}

}  // namespace velto::calendar
