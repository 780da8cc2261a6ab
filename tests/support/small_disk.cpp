/*
 * Mounts a size-limited tmpfs and uses up or frees its room through a single filler file. The
 * object stands for the mount: it exists only after mounting succeeded, and destroying it detaches
 * the file system but leaves the folder.
 */
#include "support/small_disk.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace velto::testing_support {

std::unique_ptr<SmallDisk> SmallDisk::mount(const std::filesystem::path& folder, uint64_t bytes, std::string* reason) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    if (reason) *reason = std::string("a small file system cannot be mounted here: ") + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<SmallDisk>(new SmallDisk(folder));
}

SmallDisk::~SmallDisk() { ::umount2(folder_.c_str(), MNT_DETACH); }

uint64_t SmallDisk::free_bytes() const {
  struct statvfs room {};
  if (::statvfs(folder_.c_str(), &room) != 0) return 0;
  // Blocks open to unprivileged users times the fragment size: 16 blocks of 4096 give 65536 bytes.
  return uint64_t(room.f_bavail) * room.f_frsize;
}

bool SmallDisk::fill(uint64_t left) const {
  const uint64_t room = free_bytes();
  if (room < left) return false;
  // Appends, so a second call adds to the filler already there.
  std::ofstream out(filler(), std::ios::binary | std::ios::app);
  const std::string block(4096, 'x');
  for (uint64_t todo = room - left; todo > 0;) {
    // With 10000 bytes to take, the writes are 4096, 4096 and 1808.
    const uint64_t n = std::min<uint64_t>(todo, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    todo -= n;
  }
  // Flushed first, so that a write refused for lack of room shows in the result.
  out.flush();
  return bool(out);
}

void SmallDisk::empty() const {
  std::error_code ec;
  std::filesystem::remove(filler(), ec);
}

}  // namespace velto::testing_support
