#pragma once
// The size-limited log file. One file is kept: when a line would take the file past the limit,
// the file is deleted and started again with that line.

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>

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
  std::mutex mu_;
  std::filesystem::path path_;
  std::FILE* file_;  // guarded by mu_
  uint64_t size_;    // guarded by mu_: bytes in the file, as opened plus everything written
  uint64_t max_bytes_;
};

}  // namespace velto::log
