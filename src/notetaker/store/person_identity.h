#pragma once
// One person of a note: how an attendee text becomes a key shared across notes and a display
// name, and how attendee lists are stored in the `attendees` column.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::notes {

struct PersonIdentity {
  std::string key;   // lower case; equal keys are the same person
  std::string name;  // as shown in the people list
};

// "Name <address>", a bare address, or a display name. Nothing for texts that name nobody
// (blank, "<>"). Never fails.
std::optional<PersonIdentity> person_identity(std::string_view text);

// Compact JSON array of strings: ["Ann","Bob"]; [] for no names.
std::string attendees_to_json(const std::vector<std::string>& names);

// The stored list back: a JSON array of strings (trailing white space allowed); any other text
// reads as no attendees.
std::vector<std::string> parse_attendees(std::string_view json);

}  // namespace velto::notes
