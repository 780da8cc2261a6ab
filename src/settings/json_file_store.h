#pragma once
// A JSON key-value store kept in memory and saved to one file: a JSON object whose members are
// the keys. Changes are saved by a background thread a short delay after the last change
// (auto-save), by `flush`, and on destruction. The file is replaced atomically (temporary file
// and rename), so a crash never leaves a half-written store.
//
// A file that is not a JSON object is moved aside ("<name>.corrupt-<unix seconds>") rather than
// overwritten, and the store starts empty; numbers beyond the range of a double and texts that
// are not UTF-8 are read as null and with U+FFFD rather than costing the whole file. All methods
// are thread-safe.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "utils/result.h"

namespace velto::settings {

// Far above any real store (a record with thousands of snippets is a few hundred kilobytes): a
// larger file is set aside ("<name>.too-large-<unix seconds>") and the store starts empty.
inline constexpr size_t kMaxStoreFileBytes = size_t{16} << 20;

class JsonFileStore {
 public:
  // Creates the parent folder and reads the file when it exists. Fails when the folder cannot be
  // created or the file exists but cannot be read. Something other than a regular file in its
  // place (a folder, a FIFO) is logged as an error and left alone: the store starts empty and
  // its saves fail. A zero delay disables the background saver
  // (changes are then saved only by flush and on destruction).
  static Result<std::unique_ptr<JsonFileStore>> open(std::filesystem::path path,
                                                     std::chrono::milliseconds auto_save_delay);
  ~JsonFileStore();
  JsonFileStore(const JsonFileStore&) = delete;
  JsonFileStore& operator=(const JsonFileStore&) = delete;

  // A copy of the value under `key`, or nothing.
  std::optional<nlohmann::json> get(const std::string& key) const;
  // Replaces the value under `key` and schedules a save.
  void set(const std::string& key, nlohmann::json value);
  // Removes `key` (a save is scheduled when it was there).
  void erase(const std::string& key);
  std::vector<std::string> keys() const;
  // Writes pending changes now. A failed save stays pending and is retried at the next save.
  Status flush();

  const std::filesystem::path& path() const { return path_; }

 private:
  JsonFileStore(std::filesystem::path path, std::chrono::milliseconds delay, nlohmann::json contents);
  void saver_loop();
  Status save_now();

  const std::filesystem::path path_;
  const std::chrono::milliseconds delay_;

  mutable std::mutex mu_;
  nlohmann::json contents_;  // guarded by mu_; always an object
  uint64_t version_ = 0;     // guarded by mu_; bumped by every set
  uint64_t saved_version_ = 0;  // guarded by mu_
  std::chrono::steady_clock::time_point deadline_;  // guarded by mu_
  bool stopping_ = false;                            // guarded by mu_
  std::condition_variable cv_;

  std::mutex write_mu_;  // serialises file writes
  std::thread saver_;
};

}  // namespace velto::settings
