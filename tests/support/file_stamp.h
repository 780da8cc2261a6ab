#pragma once
// What tells a file left alone from one written again: its inode, size and modification time.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <ostream>

namespace velto::testing_support {

struct FileStamp {
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

inline std::ostream& operator<<(std::ostream& out, const FileStamp& s) {
  return out << "inode " << s.inode << ", " << s.size << " bytes, modified " << s.modified.tv_sec << "."
             << s.modified.tv_nsec;
}

// The file's stamp (links followed); none when it cannot be read.
inline std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_ino, st.st_size, st.st_mtim};
}

}  // namespace velto::testing_support
