#include "utils/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace velto {
namespace {

namespace fs = std::filesystem;

// Writes all of `bytes`, then sets the mode exactly (fchmod is not narrowed by the creation
// mask) and, when `durable`, syncs, so a rename that follows never exposes an empty file after a
// power loss. 0 or the failing call's errno.
int fill(int fd, std::string_view bytes, mode_t mode, bool durable) {
  if (::fchmod(fd, mode) != 0) return errno;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  if (durable && ::fsync(fd) != 0) return errno;
  return 0;
}

// Closes `fd`; a failing close loses data on some file systems, so it counts.
int close_checked(int fd) { return ::close(fd) == 0 ? 0 : errno; }

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Status write_file_atomically(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  const std::string context = "cannot write " + target.string();
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return make_error(ErrorCode::InvalidArgument, context + ": something other than a file is at its name");

  // mkostemp creates the name with O_CREAT|O_EXCL and mode 0600: a name taken meanwhile, by a
  // file or a link, is passed over for another, never opened.
  std::string name = (folder_of(target) / target.filename()).string() + "." + options.temp_tag + "-XXXXXX";
  std::vector<char> temp(name.begin(), name.end());
  temp.push_back('\0');
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno_error(errno, context);
  const char* temp_path = temp.data();
  int err = fill(fd, bytes, options.mode, options.durable);
  const int closed = close_checked(fd);
  if (err == 0) err = closed;
  // rename replaces a link at the target's name by the file itself.
  if (err == 0 && ::rename(temp_path, target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp_path);
    return errno_error(err, context);
  }
  if (options.durable) sync_folder(folder_of(target));
  return {};
}

int open_own_file(const fs::path& path, int flags, mode_t mode) {
  // Cut only once the file is known to be the application's own.
  const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) {
    // What a FIFO without a reader (or a device without its driver) answers a non-blocking open.
    if (errno == ENXIO) errno = EINVAL;
    return -1;
  }
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if (st.st_nlink > 1)
    err = EMLINK;
  else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    err = errno;
  else if ((flags & O_TRUNC) && st.st_size > 0 && ::ftruncate(fd, 0) != 0)
    err = errno;
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

Status refuse_planted_link(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode))
    return make_error(ErrorCode::InvalidArgument, path.string() + " is a symbolic link, which is not followed");
  if (S_ISREG(st.st_mode) && st.st_nlink > 1)
    return make_error(ErrorCode::InvalidArgument,
                      path.string() + " has another name elsewhere, which is not written through");
  return {};
}

Result<bool> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return errno_error(errno, "cannot write " + path.string());
  }
  int err = fill(fd, bytes, mode, true);
  const int closed = close_checked(fd);
  if (err == 0) err = closed;
  if (err != 0) {
    ::unlink(path.c_str());
    return errno_error(err, "cannot write " + path.string());
  }
  sync_folder(folder_of(path));
  return true;
}

}  // namespace velto
