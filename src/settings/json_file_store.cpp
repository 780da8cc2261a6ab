#include "settings/json_file_store.h"

#include <cerrno>

#include <fmt/format.h>

#include "logging/log.h"
#include "settings/log_target.h"
#include "utils/atomic_file.h"
#include "utils/file_bytes.h"
#include "utils/json_repair.h"
#include "utils/json_string.h"
#include "utils/thread_name.h"

namespace velto::settings {
namespace {

namespace fs = std::filesystem;
// Far deeper than any settings record; deep enough to keep unknown keys of later versions.
constexpr int kMaxJsonDepth = 128;

std::string unix_seconds() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The document, or a discarded value when the text is not JSON. A number beyond the range of a
// double or a string with bytes that are not UTF-8 follows JSON's grammar but fails the reader
// as a whole; such values are read as null and with U+FFFD instead, so that one of them costs
// its own field (the loader salvages the rest) rather than the whole store.
nlohmann::json parse_store_text(const fs::path& path, const std::string& text) {
  const nlohmann::json discarded(nlohmann::json::value_t::discarded);
  // Refused before parsing: copying or writing a value nested that deep would exhaust the
  // stack at every start, and the file is then handled as corrupt.
  if (json_text_refused(text, kMaxJsonDepth)) return discarded;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_discarded()) return doc;
  auto repaired = repair_json_text(text);
  if (!repaired) return doc;
  doc = nlohmann::json::parse(repaired->text, nullptr, false);
  if (!doc.is_discarded())
    log::warn(kTarget,
              "The settings store {} holds {} numbers beyond the range of a double and {} texts that are not "
              "valid UTF-8; they are read as null and with U+FFFD",
              path.string(), repaired->numbers, repaired->texts);
  return doc;
}

}  // namespace

Result<std::unique_ptr<JsonFileStore>> JsonFileStore::open(fs::path path, std::chrono::milliseconds auto_save_delay) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return make_error(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  }
  nlohmann::json contents = nlohmann::json::object();
  auto bytes = read_file_bytes(path, kMaxStoreFileBytes);
  auto set_aside = [&](const std::string& suffix, const std::string& why) -> Status {
    fs::path aside = path;
    aside += suffix + unix_seconds();
    fs::rename(path, aside, ec);
    log::warn(kTarget, "The settings store {} {}; moved it to {} and starting empty", path.string(), why,
              aside.string());
    if (ec) return make_error(fmt::format("cannot move aside {}: {}", path.string(), ec.message()));
    // Kept byte for byte for the user, who alone may read it: a file of an older version can
    // hold API keys in the clear.
    fs::permissions(aside, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    return {};
  };
  if (!bytes.ok() && (bytes.error() == kNotRegularFile || bytes.error() == EISDIR)) {
    // A folder, FIFO or device in the store's place holds no settings; reading a FIFO would
    // wait for ever. Start with defaults and leave the entry for the user to look at.
    log::error(kTarget, "The settings store {} is not a regular file; starting with defaults and leaving it as it is",
               path.string());
  } else if (!bytes.ok() && bytes.error() == EFBIG) {
    // Reading, copying and rewriting it at every change would cost seconds and gigabytes; no
    // record of settings comes near the bound.
    if (Status s = set_aside(".too-large-", fmt::format("is larger than {} bytes", kMaxStoreFileBytes)); !s)
      return make_error(s.error());
  } else if (!bytes.ok() && bytes.error() != ENOENT) {
    return make_error(fmt::format("cannot read {}: {}", path.string(), file_error_text(bytes.error())));
  } else if (bytes.ok()) {
    std::string text = std::move(bytes).value();
    auto doc = parse_store_text(path, text);
    if (!text.empty() && (doc.is_discarded() || !doc.is_object())) {
      if (Status s = set_aside(".corrupt-", "is not a JSON object"); !s) return make_error(s.error());
    } else if (doc.is_object()) {
      contents = std::move(doc);
    }
  }
  return std::unique_ptr<JsonFileStore>(new JsonFileStore(std::move(path), auto_save_delay, std::move(contents)));
}

JsonFileStore::JsonFileStore(fs::path path, std::chrono::milliseconds delay, nlohmann::json contents)
    : path_(std::move(path)), delay_(delay), contents_(std::move(contents)) {
  if (delay_.count() > 0) saver_ = std::thread([this] { saver_loop(); });
}

JsonFileStore::~JsonFileStore() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (saver_.joinable()) saver_.join();
  if (Status s = save_now(); !s) log::error(kTarget, "Failed to save the settings store: {}", s.error());
}

std::optional<nlohmann::json> JsonFileStore::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = contents_.find(key);
  if (it == contents_.end()) return std::nullopt;
  return *it;
}

void JsonFileStore::set(const std::string& key, nlohmann::json value) {
  {
    std::lock_guard lock(mu_);
    contents_[key] = std::move(value);
    ++version_;
    deadline_ = std::chrono::steady_clock::now() + delay_;
  }
  cv_.notify_all();
}

void JsonFileStore::erase(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    if (contents_.erase(key) == 0) return;
    ++version_;
    deadline_ = std::chrono::steady_clock::now() + delay_;
  }
  cv_.notify_all();
}

std::vector<std::string> JsonFileStore::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [key, value] : contents_.items()) out.push_back(key);
  return out;
}

Status JsonFileStore::flush() { return save_now(); }

void JsonFileStore::saver_loop() {
  set_current_thread_name("velto-settings-save");
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (version_ == saved_version_) {
      cv_.wait(lock);
      continue;
    }
    // Each change pushes the deadline back, so a burst of changes is saved once.
    if (std::chrono::steady_clock::now() < deadline_) {
      cv_.wait_until(lock, deadline_);
      continue;
    }
    lock.unlock();
    Status s = save_now();
    lock.lock();
    if (!s) {
      log::error(kTarget, "Failed to save the settings store: {}", s.error());
      // Retry after another delay rather than spinning on a failing disk.
      deadline_ = std::chrono::steady_clock::now() + std::max(delay_, std::chrono::milliseconds(1000));
    }
  }
}

Status JsonFileStore::save_now() {
  std::lock_guard write_lock(write_mu_);
  std::string text;
  uint64_t version;
  {
    std::lock_guard lock(mu_);
    if (version_ == saved_version_) return {};
    version = version_;
    text = contents_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  // A FIFO, device or folder standing in the store's place is left alone; settings files can
  // hold API keys from older versions in the clear, so the file is the user's alone.
  if (Status s = write_file_atomically(path_, text); !s) return s;
  std::lock_guard lock(mu_);
  if (saved_version_ < version) saved_version_ = version;
  return {};
}

}  // namespace velto::settings
