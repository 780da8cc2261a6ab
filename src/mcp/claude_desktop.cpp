#include "mcp/claude_desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "utils/file_bytes.h"
#include "utils/utf8.h"

namespace velto::mcp {
namespace {

using json = nlohmann::json;

constexpr const char* kRegistrationTarget = "nodra_app_lib::mcp";
constexpr const char* kNotJson = "Claude Desktop's config file is not valid JSON, so Velto left it alone.";
constexpr const char* kNotObject = "Claude Desktop's config file is not a JSON object, so Velto left it alone.";
constexpr const char* kNotUtf8 = "Claude Desktop's config file is not UTF-8 text, so Velto left it alone.";

std::string errno_text(int err) { return std::strerror(err); }

// The whole file; nothing when it does not exist.
Result<std::optional<std::string>> read_config(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (bytes.ok()) return std::optional<std::string>(std::move(bytes).value());
  if (bytes.error() == ENOENT) return std::optional<std::string>();
  return make_error(errno_text(bytes.error()));
}

bool only_white_space(const std::string& text) {
  for (char32_t c : utf8_decode_lossy(text)) {
    const bool ws = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                    (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
                    c == 0x3000;
    if (!ws) return false;
  }
  return true;
}

// Writes all of `text` to a new file at `path`, synced; the system's text on failure.
Status write_synced(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return make_error(errno_text(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return make_error(errno_text(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return make_error(errno_text(err));
  }
  if (::close(fd) != 0) return make_error(errno_text(errno));
  return {};
}

void sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Status with_file(const std::string& message, const std::filesystem::path& config) {
  return make_error(message + " File: " + utf8_lossy(config.string()));
}

}  // namespace

std::optional<std::filesystem::path> claude_desktop_config_path(const char* xdg_config_home, const char* home) {
  std::filesystem::path base;
  if (xdg_config_home && *xdg_config_home)
    base = xdg_config_home;
  else if (home)
    base = std::filesystem::path(home) / ".config";
  else
    return std::nullopt;
  return base / "Claude" / "claude_desktop_config.json";
}

ClaudePlaces claude_places() {
  ClaudePlaces places;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    places.exe = make_error(ec.message());
  else
    places.exe = utf8_lossy(exe.string());
  places.config = claude_desktop_config_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  return places;
}

std::filesystem::path claude_config_backup_path(const std::filesystem::path& config) {
  return config.string() + ".velto-backup";
}

std::filesystem::path claude_config_temp_path(const std::filesystem::path& config) {
  auto p = config;
  return p.replace_extension("json.velto-tmp");
}

bool claude_exe_blocked(const std::string& exe) {
  return (exe.size() >= 9 && exe.rfind("/Volumes/", 0) == 0) || exe.find("/AppTranslocation/") != std::string::npos;
}

bool claude_config_points_to_exe(const std::filesystem::path& config, const std::string& exe) {
  auto text = read_config(config);
  if (!text.ok() || !*text || !is_valid_utf8(**text)) return false;
  json doc = json::parse(**text, nullptr, false);
  if (doc.is_discarded()) return false;
  const json* at = &doc;
  for (const char* key : {"mcpServers", "velto", "command"}) {
    if (!at->is_object()) return false;
    auto it = at->find(key);
    if (it == at->end()) return false;
    at = &*it;
  }
  return at->is_string() && at->get<std::string>() == exe;
}

Result<ClaudeConnection> claude_connection_status(const ClaudePlaces& places) {
  if (!places.exe.ok()) return make_error(places.exe.error());
  const std::string& exe = *places.exe;
  ClaudeConnection c;
  if (places.config) {
    struct stat st{};
    c.desktop_installed = ::stat(places.config->parent_path().c_str(), &st) == 0;
    c.desktop_connected = claude_config_points_to_exe(*places.config, exe);
    c.config_path = utf8_lossy(places.config->string());
  }
  c.code_command = "claude mcp add --scope user velto -- \"" + exe + "\" mcp";
  if (claude_exe_blocked(exe)) c.blocked = kClaudeBlocked;
  c.can_reopen = false;
  return c;
}

Status connect_claude_desktop(const ClaudePlaces& places) {
  if (!places.exe.ok()) return make_error(places.exe.error());
  const std::string& exe = *places.exe;
  if (claude_exe_blocked(exe)) return make_error(kClaudeBlocked);
  if (!places.config) return make_error(kClaudeNoSettingsFolder);
  const auto& config = *places.config;

  auto text = read_config(config);
  if (!text.ok()) return with_file("Claude Desktop's config file could not be read (" + text.error() + "), so Velto left it alone.", config);
  json doc = json::object();
  if (*text && !is_valid_utf8(**text)) return with_file(kNotUtf8, config);
  if (*text && !only_white_space(**text)) {
    doc = json::parse(**text, nullptr, false);
    if (doc.is_discarded()) return with_file(kNotJson, config);
    if (!doc.is_object()) return with_file(kNotObject, config);
  }
  if (!doc.contains("mcpServers") || !doc["mcpServers"].is_object()) doc["mcpServers"] = json::object();
  doc["mcpServers"]["velto"] = json{{"command", exe}, {"args", json::array({"mcp"})}};

  std::error_code ec;
  std::filesystem::create_directories(config.parent_path(), ec);
  if (ec) return with_file(ec.message(), config);
  std::string out;
  try {
    out = doc.dump(2) + "\n";
  } catch (const json::exception& e) {
    return with_file(e.what(), config);
  }
  // The file as it was, kept beside it, in case the user wants it back.
  if (*text) {
    if (Status s = write_synced(claude_config_backup_path(config), **text); !s.ok())
      return with_file("Could not write the file (" + s.error() + ").", config);
  }
  const auto temp = claude_config_temp_path(config);
  if (Status s = write_synced(temp, out); !s.ok()) {
    std::filesystem::remove(temp, ec);
    return with_file("Could not write the file (" + s.error() + ").", config);
  }
  if (::rename(temp.c_str(), config.c_str()) != 0) {
    const int err = errno;
    std::filesystem::remove(temp, ec);
    return with_file("Could not save the file (" + errno_text(err) + ").", config);
  }
  sync_folder(config.parent_path());
  if (!claude_config_points_to_exe(config, exe))
    return make_error("Velto wrote the config but could not find itself in it afterwards. File: " +
                      utf8_lossy(config.string()));
  log::info(kRegistrationTarget, "Connected Velto to Claude Desktop ({})", utf8_lossy(config.string()));
  return {};
}

}  // namespace velto::mcp
