#pragma once
// The built executable as a user starts it, for tests: under a session bus of its own
// (dbus-run-session) on the test's private X display, over a temporary home with its own XDG
// folders and runtime folder, logging at debug level. The test prepares the data folder (stored
// settings, models, notes), starts the run, reads its log and ends it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "settings/app_settings.h"
#include "utils/result.h"

namespace velto::desktop::testing {

class DesktopLaunch {
 public:
  // The home is `root`; the application's data folder is "data/co.mervale.velto" in it.
  DesktopLaunch(std::filesystem::path root, std::string display);
  // Ends a run still going.
  ~DesktopLaunch();
  DesktopLaunch(const DesktopLaunch&) = delete;
  DesktopLaunch& operator=(const DesktopLaunch&) = delete;

  const std::filesystem::path& data_dir() const { return data_; }
  // Writes the settings store of a returning user (onboarded, light theme, no update checks, no
  // sounds, no what's-new), with `change` on top.
  Status store_settings(const std::function<void(settings::AppSettings&)>& change = {});

  // Starts `velto --debug`; `env` adds to or removes from the prepared environment.
  bool start(const std::map<std::string, std::optional<std::string>>& env = {});
  // The application process under the bus runner, waiting up to `timeout` for it; -1 if none.
  pid_t app_pid(std::chrono::milliseconds timeout);
  // Ends the run (SIGTERM to its process group) and waits for it.
  void stop();

  std::string log() const;
  std::string console() const;
  // Whether the log holds `line`, waiting up to `timeout` for it.
  bool logged(const std::string& line, std::chrono::milliseconds timeout) const;
  // How often the log holds `line` now.
  size_t count(const std::string& line) const;

  // Where tests keep their screenshots: "artifacts" in the build folder.
  static std::filesystem::path artifacts();

 private:
  std::filesystem::path root_, data_, runtime_;
  std::string display_;
  pid_t pid_ = -1;
};

}  // namespace velto::desktop::testing
