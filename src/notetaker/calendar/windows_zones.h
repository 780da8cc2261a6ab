#pragma once
#include <optional>
#include <string_view>

namespace velto::calendar {

// The IANA zone for a lower-cased Windows time-zone name, as calendar servers of that world
// write them in TZID parameters.
std::optional<std::string_view> windows_zone_to_iana(std::string_view lower_name);

}  // namespace velto::calendar
