/*
 * Works out the data, log and resource folders on each call, from the portable folder, the
 * environment and the executable's path, so the log folder follows whichever data folder is
 * chosen.
 */
#include "lib/data_dirs.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include "lib/portable.h"

namespace velto {
namespace {

// An empty HOME counts as unset; the user's password entry comes next, then /tmp.
std::filesystem::path home_dir() {
  if (const char* h = getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

}  // namespace

std::filesystem::path app_data_dir() {
  if (const auto& portable = portable::portable_data_dir()) return *portable;
  // XDG says a relative value is invalid and must be ignored.
  if (const char* xdg = getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg) / kAppIdentifier;
  return home_dir() / ".local" / "share" / kAppIdentifier;
}

std::filesystem::path app_log_dir() { return app_data_dir() / "logs"; }

std::filesystem::path app_resource_dir() {
  auto exe = portable::current_executable();
  return exe ? exe->parent_path() : std::filesystem::path();
}

}  // namespace velto
