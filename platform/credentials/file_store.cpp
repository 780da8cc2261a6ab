#include "platform/credentials/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "utils/atomic_file.h"
#include "utils/file_bytes.h"

namespace velto::credentials {
namespace {

// Far above the keys of every provider there is.
constexpr size_t kMaxFileBytes = size_t{1} << 20;

std::string errno_text() { return std::strerror(errno); }

}  // namespace

FileCredentialStore::FileCredentialStore(std::filesystem::path path) : path_(std::move(path)) {}

Result<std::map<std::string, std::string>> FileCredentialStore::load_locked() {
  std::map<std::string, std::string> items;
  content_unreadable_ = false;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return items;
    return make_error(fmt::format("cannot read {}: {}", path_.string(), errno_text()));
  }
  // Only the file itself is narrowed: a link in its place is not followed to change another
  // file's mode (the next save replaces the link by the file).
  struct stat own {};
  if (::lstat(path_.c_str(), &own) == 0 && S_ISREG(own.st_mode) && (own.st_mode & 077) != 0 &&
      ::chmod(path_.c_str(), 0600) != 0)
    return make_error(fmt::format("cannot restrict {}: {}", path_.string(), errno_text()));
  // Only a regular file of a sane size is read: a FIFO in its place would hold every settings
  // load (start-up among them) for ever.
  auto bytes = read_file_bytes(path_, kMaxFileBytes);
  if (!bytes.ok()) return make_error(fmt::format("cannot read {}: {}", path_.string(), file_error_text(bytes.error())));
  auto doc = nlohmann::json::parse(*bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    content_unreadable_ = true;
    return make_error(fmt::format("{} is not a JSON object", path_.string()));
  }
  for (const auto& [k, v] : doc.items())
    if (v.is_string()) items.emplace(k, v.get<std::string>());
  return items;
}

Status FileCredentialStore::save_locked(const std::map<std::string, std::string>& items) {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [k, v] : items) doc[k] = v;
  std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  // Created 0600, so the keys are never readable by others, not even for a moment.
  return write_file_atomically(path_, text);
}

Result<std::optional<std::string>> FileCredentialStore::get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto items = load_locked();
  if (!items) return make_error(items.error());
  auto it = items->find(id);
  if (it == items->end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<std::map<std::string, std::string>> FileCredentialStore::load_for_write_locked() {
  auto items = load_locked();
  if (items.ok() || !content_unreadable_) return items;
  // The file cannot be parsed, so its keys are lost to us either way; keep it (still 0600) for
  // manual recovery and start a new one rather than refusing every future key.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string aside = path_.string() + ".corrupt-" + std::to_string(secs.count());
  if (::rename(path_.c_str(), aside.c_str()) != 0)
    return make_error(fmt::format("cannot move aside {}: {}", path_.string(), errno_text()));
  return std::map<std::string, std::string>();
}

Status FileCredentialStore::set(const std::string& id, const std::string& secret) {
  std::lock_guard lock(mu_);
  auto items = load_for_write_locked();
  if (!items) return make_error(items.error());
  (*items)[id] = secret;
  return save_locked(*items);
}

Status FileCredentialStore::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto items = load_for_write_locked();
  if (!items) return make_error(items.error());
  if (items->erase(id) == 0) return {};
  return save_locked(*items);
}

Status FileCredentialStore::remove_if(const std::string& id, const std::string& text) {
  std::lock_guard lock(mu_);
  auto items = load_for_write_locked();
  if (!items) return make_error(items.error());
  auto it = items->find(id);
  if (it == items->end() || it->second != text) return {};
  items->erase(it);
  return save_locked(*items);
}

}  // namespace velto::credentials
