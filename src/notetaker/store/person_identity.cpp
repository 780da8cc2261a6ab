/*
 * Turns one attendee text into a lower-case key with a display name, and converts attendee lists
 * to and from JSON. person_identity first splits the text into a display part and an address part;
 * the address decides key and name only when the display part is empty. The JSON functions keep
 * the texts as given and do no such folding.
 */
#include "notetaker/store/person_identity.h"

#include <nlohmann/json.hpp>

#include "notetaker/store/text_fold.h"
#include "utils/json_string.h"

namespace velto::notes {
namespace {

std::string collapse_spaces(std::string_view text) {
  std::string out;
  for (const auto& piece : split_unicode_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::string strip_double_quotes(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] == '"') ++b;
  while (e > b && text[e - 1] == '"') --e;
  return std::string(text.substr(b, e - b));
}

std::string name_from_local_part(std::string_view email) {
  std::string_view local = email.substr(0, email.find('@'));
  std::string name;
  size_t start = 0;
  for (size_t i = 0; i <= local.size(); ++i) {
    // The end of the text counts as a separator so that the last piece is flushed too. Empty
    // pieces are skipped: "one_two-three" gives "One Two Three".
    if (i == local.size() || local[i] == '.' || local[i] == '_' || local[i] == '-') {
      if (i > start) {
        if (!name.empty()) name += ' ';
        name += capitalize_first(local.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  // With no usable piece, as in "._-@x.org", the whole address serves as the name, so the name is
  // not blank.
  return name.empty() ? std::string(email) : name;
}


}  // namespace

std::optional<PersonIdentity> person_identity(std::string_view raw) {
  std::string text = trim_unicode(raw);
  if (text.empty()) return std::nullopt;

  std::string display, email;
  if (size_t lt = text.find('<'); lt != std::string::npos) {
    // The outer trim must come first, since quotes are stripped only at the very ends; the second
    // trim removes blanks that stood inside the quotes.
    display = trim_unicode(strip_double_quotes(trim_unicode(std::string_view(text).substr(0, lt))));
    std::string_view rest = std::string_view(text).substr(lt + 1);
    while (!rest.empty() && rest.back() == '>') rest.remove_suffix(1);
    email = trim_unicode(rest);
  } else if (text.find('@') != std::string::npos && !contains_unicode_whitespace(text)) {
    email = text;
  } else {
    display = text;
  }

  std::string collapsed = collapse_spaces(display);
  if (!collapsed.empty()) return PersonIdentity{to_lower_full(collapsed), collapsed};
  if (!email.empty()) return PersonIdentity{to_lower_full(email), name_from_local_part(email)};
  return std::nullopt;
}

std::string attendees_to_json(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    // The replace handler writes malformed UTF-8 as U+FFFD, where the default handler would throw.
    out += nlohmann::json(names[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out += ']';
  return out;
}

std::vector<std::string> parse_attendees(std::string_view text) {
  // An array of strings never nests; refusing deeper text before parsing keeps a damaged
  // column from exhausting the stack.
  if (json_nests_deeper_than(text, 1)) return {};
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return {};
  std::vector<std::string> names;
  names.reserve(value.size());
  for (const auto& item : value) {
    // One item of another type discards the whole list: ["Ann", 3] reads as no attendees, not as
    // Ann alone.
    if (!item.is_string()) return {};
    names.push_back(item.get<std::string>());
  }
  return names;
}

}  // namespace velto::notes
