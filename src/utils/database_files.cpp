/*
 * Records which of a database's files are absent at construction, and later deletes from that
 * record alone, only if the database itself is in it.
 */
#include "utils/database_files.h"

#include <string>
#include <system_error>

namespace velto {

namespace fs = std::filesystem;

DatabaseFiles::DatabaseFiles(const fs::path& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    fs::path file = path.string() + suffix;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec))) continue;
    if (file == path) database_absent_ = true;
    absent_.push_back(std::move(file));
  }
}

std::vector<fs::path> DatabaseFiles::remove_unmade() const {
  std::vector<fs::path> removed;
  if (!database_absent_) return removed;
  for (const auto& file : absent_) {
    std::error_code ec;
    // False when the file was never made or could not be removed; neither is reported.
    if (fs::remove(file, ec)) removed.push_back(file);
  }
  return removed;
}

}  // namespace velto
