#pragma once
// The files an SQLite database keeps on disk, for start-ups that must not leave behind one they
// could not make: a full disk gives the database's name room but not its schema, and the empty
// file would stand for a database at the next start.

#include <filesystem>
#include <vector>

namespace velto {

class DatabaseFiles {
 public:
  // Notes which of the database at `path`, its rollback journal, write-ahead log and shared
  // memory are not on disk now (a link counts as there). Make it before the database is opened.
  explicit DatabaseFiles(const std::filesystem::path& path);

  // When the database itself was not there (this start was making it), removes those of the
  // noted files that are on disk now and returns them; when it was there, removes nothing: a
  // database of the user's is never removed. Call once every connection to it is closed.
  std::vector<std::filesystem::path> remove_unmade() const;

 private:
  bool database_absent_ = false;
  std::vector<std::filesystem::path> absent_;
};

}  // namespace velto
