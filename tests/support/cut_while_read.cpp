// Preloaded into an executable by tests (LD_PRELOAD) to make a file shrink while the program reads
// it, at a point of the test's choosing and with no timing involved: the first read() of the file
// named by VELTO_CUT_FILE that starts at or past VELTO_CUT_AT bytes, and still inside the file,
// first cuts the file to VELTO_CUT_AT bytes, as another program truncating it at that moment
// would. That read and every later one then meet the file's new end. Reads of other files, and
// reads that stay before the point (a header's), pass through untouched.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using ReadFn = ssize_t (*)(int, void*, size_t);

std::atomic<bool> cut_done{false};

void cut_if_due(int fd) {
  if (cut_done.load(std::memory_order_relaxed)) return;
  const char* path = std::getenv("VELTO_CUT_FILE");
  const char* at_text = std::getenv("VELTO_CUT_AT");
  if (!path || !at_text) return;
  const off_t at = static_cast<off_t>(std::strtoll(at_text, nullptr, 10));
  const int saved_errno = errno;
  struct stat of_fd = {};
  struct stat of_path = {};
  if (::fstat(fd, &of_fd) == 0 && S_ISREG(of_fd.st_mode) && ::stat(path, &of_path) == 0 &&
      of_fd.st_dev == of_path.st_dev && of_fd.st_ino == of_path.st_ino) {
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset >= at && offset < of_fd.st_size && !cut_done.exchange(true)) (void)::truncate(path, at);
  }
  errno = saved_errno;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  static const auto real = reinterpret_cast<ReadFn>(::dlsym(RTLD_NEXT, "read"));
  cut_if_due(fd);
  return real(fd, buffer, count);
}
