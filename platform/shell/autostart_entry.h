#pragma once
// The login item on Linux: an XDG autostart entry, "<id>.desktop" in $XDG_CONFIG_HOME/autostart
// (else ~/.config/autostart), that starts the executable when the user logs in. Any thread; the
// file is written whole through a temporary file.

#include <filesystem>
#include <string>
#include <vector>

#include "utils/result.h"

namespace velto::shell {

class AutostartEntry {
 public:
  AutostartEntry(std::filesystem::path autostart_dir, std::string identifier, std::string app_name,
                 std::filesystem::path executable, std::vector<std::string> args = {});
  // The autostart folder of this user's session.
  static std::filesystem::path default_dir();

  Status enable();
  Status disable();  // an absent entry is already disabled
  Result<bool> is_enabled();
  std::filesystem::path path() const { return dir_ / (identifier_ + ".desktop"); }

  // The entry's text.
  std::string contents() const;

 private:
  std::filesystem::path dir_;
  std::string identifier_;
  std::string app_name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
};

// One argument of a desktop entry's Exec key, quoted and escaped so that it reaches the
// program unchanged.
std::string desktop_exec_argument(const std::string& arg);

}  // namespace velto::shell
