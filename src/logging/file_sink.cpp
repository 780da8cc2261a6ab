#include "logging/file_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "utils/atomic_file.h"

namespace velto::log {
namespace {

// The log file, never through a link planted at its name (open_own_file).
std::FILE* open_log(const std::filesystem::path& path, int flags, const char* mode) {
  const int fd = open_own_file(path, flags);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, mode);
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

}  // namespace

Result<std::unique_ptr<FileSink>> FileSink::open(const std::filesystem::path& path, uint64_t max_bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return error_from(ec, "creating log folder " + path.parent_path().string());
  std::FILE* f = open_log(path, O_WRONLY | O_CREAT | O_APPEND, "ab");
  if (f == nullptr && (errno == ELOOP || errno == EMLINK || errno == EINVAL)) {
    // Not a log this application wrote: a link planted at its name (what it names is left as it
    // is), a FIFO. The name is taken back for a log of its own.
    std::filesystem::remove(path, ec);
    f = open_log(path, O_WRONLY | O_CREAT | O_EXCL, "ab");
  }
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
    file_ = open_log(path_, O_WRONLY | O_CREAT | O_EXCL, "wb");
    size_ = 0;
  }
  if (!file_) return;
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
  size_ += text.size();
}

}  // namespace velto::log
