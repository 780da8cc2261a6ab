/*
 * Walks the entries under the power-supply folder and stops with true at the first one whose type
 * and scope files describe the machine's own battery.
 */
#include "platform/power/power_supply.h"

#include <fstream>
#include <string>
#include <system_error>

namespace velto::power {
namespace {

// A file that cannot be opened gives an empty string, so an entry without a readable type is
// passed over.
std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

Result<bool> has_internal_battery(const std::filesystem::path& root) {
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return false;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return make_error(ec.message());
  for (const auto& entry : it) {
    if (first_line(entry.path() / "type") != "Battery") continue;
    const auto scope_file = entry.path() / "scope";
    if (std::filesystem::exists(scope_file, ec) && first_line(scope_file) != "System") continue;
    return true;
  }
  return false;
}

}  // namespace velto::power
