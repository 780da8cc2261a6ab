#pragma once
// The size-limited log file. One file is kept: when a line would take the file past the limit,
// the file is deleted and started again with that line.

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "utils/mutex.h"
#include "utils/result.h"

namespace velto::log {

inline constexpr uint64_t kMaxLogFileBytes = 500'000;

class FileSink {
 public:
  // Opens (creating the folder and the file when missing) for appending.
  static Result<std::unique_ptr<FileSink>> open(const std::filesystem::path& path, uint64_t max_bytes = kMaxLogFileBytes);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Writes the text as given (the caller adds the line end). Serialised internally.
  void write(std::string_view text);

  const std::filesystem::path& path() const { return path_; }

 private:
  FileSink(std::filesystem::path path, std::FILE* file, uint64_t size, uint64_t max_bytes);
  Mutex mu_;
  std::filesystem::path path_;
  std::FILE* file_ VELTO_GUARDED_BY(mu_);
  uint64_t size_ VELTO_GUARDED_BY(mu_);  // bytes in the file, as opened plus everything written
  uint64_t max_bytes_;
};

}  // namespace velto::log
