#include "utils/file_bytes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace velto {

Expected<std::string, int> read_file_bytes(const std::filesystem::path& path) {
  return read_file_bytes(path, std::string().max_size());
}

namespace {

// A descriptor open for reading on the regular file at `path`, with its status, or the error.
// Devices are never opened (an open alone can act on one); the open does not block (a FIFO
// would wait there for a writer), and the type is checked again on the open descriptor, so a
// swap after the first check cannot slip a FIFO through.
struct OpenFile {
  int fd;
};

Expected<OpenFile, int> open_regular(const std::filesystem::path& path, struct stat& st) {
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
  }
  return OpenFile{fd};
}

}  // namespace

int regular_file_error(const std::filesystem::path& path) {
  struct stat st {};
  auto fd = open_regular(path, st);
  if (!fd.ok()) return fd.error();
  ::close(fd->fd);
  return 0;
}

Expected<std::string, int> read_file_bytes(const std::filesystem::path& path, size_t max_bytes) {
  struct stat st {};
  auto opened = open_regular(path, st);
  if (!opened.ok()) return opened.error();
  const int fd = opened->fd;
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return EFBIG;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (got == 0) break;
    if (static_cast<size_t>(got) > max_bytes - out.size()) {
      ::close(fd);
      return EFBIG;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  return out;
}

std::string file_error_text(int error) {
  return error == kNotRegularFile ? std::string("not a regular file") : std::string(std::strerror(error));
}

}  // namespace velto
