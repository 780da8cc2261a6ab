#include "logging/file_sink.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace velto::log {

Result<std::unique_ptr<FileSink>> FileSink::open(const std::filesystem::path& path, uint64_t max_bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return error_from(ec, "creating log folder " + path.parent_path().string());
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return errno_error(errno, "opening log file " + path.string());
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  return std::unique_ptr<FileSink>(new FileSink(path, f, size < 0 ? 0 : static_cast<uint64_t>(size), max_bytes));
}

FileSink::FileSink(std::filesystem::path path, std::FILE* file, uint64_t size, uint64_t max_bytes)
    : path_(std::move(path)), file_(file), size_(size), max_bytes_(max_bytes) {}

FileSink::~FileSink() {
  if (file_) std::fclose(file_);
}

void FileSink::write(std::string_view text) {
  MutexLock lock(mu_);
  if (size_ > 0 && size_ + text.size() > max_bytes_) {
    // Start again: the old file goes away entirely, nothing is kept aside.
    if (file_) std::fclose(file_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    file_ = std::fopen(path_.c_str(), "wb");
    size_ = 0;
  }
  if (!file_) return;
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
  size_ += text.size();
}

}  // namespace velto::log
