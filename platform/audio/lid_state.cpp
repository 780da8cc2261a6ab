/*
 * Looks at the first line of each lid's state file and stops at the first that contains "closed".
 */
#include "platform/audio/lid_state.h"

#include <fstream>
#include <string>
#include <system_error>

namespace velto::platform::audio {

bool lid_closed(const std::filesystem::path& acpi_root) {
  std::error_code ec;
  // With the error code, a missing directory ends the loop instead of throwing.
  for (std::filesystem::directory_iterator it(acpi_root, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "state");
    std::string line;
    if (in && std::getline(in, line) && line.find("closed") != std::string::npos) return true;
  }
  return false;
}

}  // namespace velto::platform::audio
