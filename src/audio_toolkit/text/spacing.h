#pragma once
// Tidies the spacing that word substitutions leave behind: runs of spaces or tabs become one
// space, spaces or tabs before , . ! ? ; : are removed, and the ends are trimmed.

#include <string>
#include <string_view>

namespace velto::text {

std::string normalize_spacing(std::string_view text);

}  // namespace velto::text
