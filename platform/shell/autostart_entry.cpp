/*
 * Builds the text of a desktop entry from the application's name, executable and arguments, and
 * writes, removes or looks for it at one path. No state is cached: the file itself says whether
 * autostart is on, so a change made outside the application is seen at the next call.
 */
#include "platform/shell/autostart_entry.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "utils/atomic_file.h"

namespace velto::shell {

namespace fs = std::filesystem;

AutostartEntry::AutostartEntry(fs::path autostart_dir, std::string identifier, std::string app_name,
                               fs::path executable, std::vector<std::string> args)
    : dir_(std::move(autostart_dir)),
      identifier_(std::move(identifier)),
      app_name_(std::move(app_name)),
      executable_(std::move(executable)),
      args_(std::move(args)) {}

fs::path AutostartEntry::default_dir() {
  const char* config = getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored and the home folder is used instead.
  if (config && *config == '/') return fs::path(config) / "autostart";
  const char* home = getenv("HOME");
  return fs::path(home ? home : "/") / ".config" / "autostart";
}

// Two passes, and their order matters: the second must also double the backslashes that the first
// one added. For /a"b the first gives "/a\"b" and the second "/a\\"b". A percent sign is doubled
// because a single one starts a field code in Exec.
std::string desktop_exec_argument(const std::string& arg) {
  // Quoting rules of the Exec key, then the general escaping of string values ("\" as "\\").
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

std::string AutostartEntry::contents() const {
  std::ostringstream s;
  s << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" << app_name_ << "\nComment=Start " << app_name_
    << " when you log in\nExec=" << desktop_exec_argument(executable_.string());
  for (const auto& a : args_) s << ' ' << desktop_exec_argument(a);
  s << "\nTerminal=false\nStartupNotify=false\nX-GNOME-Autostart-enabled=true\n";
  return s.str();
}

// Each value ends up on a line of the entry, where a line break would start a new key, so all are
// checked before anything is created on disk.
Status AutostartEntry::enable() {
  std::vector<std::string> parts = args_;
  parts.push_back(executable_.string());
  parts.push_back(app_name_);
  for (const auto& part : parts)
    if (part.find_first_of("\n\r") != std::string::npos)
      return make_error("cannot write the autostart entry: a line break in \"" + part + "\"");
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return make_error("creating " + dir_.string() + ": " + ec.message());
  // The session reads the entry as the user: readable by the user alone, like every file the
  // application writes.
  return write_file_atomically(path(), contents());
}

Status AutostartEntry::disable() {
  std::error_code ec;
  fs::remove(path(), ec);
  if (ec) return make_error("removing " + path().string() + ": " + ec.message());
  return {};
}

Result<bool> AutostartEntry::is_enabled() {
  std::error_code ec;
  const fs::file_status st = fs::status(path(), ec);
  // Tested before ec, because a missing file may set ec as well and is an answer here, not an
  // error.
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return make_error("reading " + path().string() + ": " + ec.message());
  return st.type() == fs::file_type::regular;
}

}  // namespace velto::shell
