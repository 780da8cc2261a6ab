/*
 * Makes new files private through the process's creation mask and existing ones through their
 * modes. g_inherited carries the replaced mask from make_created_files_private to
 * with_inherited_umask, which restores it in started programs. make_private works apart from both,
 * since a mask has no effect on files that already exist.
 */
#include "utils/private_files.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <system_error>

namespace velto {
namespace {

// -1 until the process changes its mask.
std::atomic<int> g_inherited{-1};

constexpr auto kFolder = std::filesystem::perms::owner_all;
constexpr auto kFile = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

}  // namespace

void make_created_files_private() {
  const mode_t previous = ::umask(077);
  // Only the first call finds -1 and stores its mask: 022 is kept, and a second call, which gets
  // 077 back, changes nothing.
  int expected = -1;
  // A second call must not remember 077 as the mask the user gave.
  g_inherited.compare_exchange_strong(expected, static_cast<int>(previous));
}

std::optional<mode_t> inherited_umask() {
  const int v = g_inherited.load();
  if (v < 0) return std::nullopt;
  return static_cast<mode_t>(v);
}

std::vector<std::string> with_inherited_umask(std::vector<std::string> argv) {
  const auto mask = inherited_umask();
  if (!mask || argv.empty()) return argv;
  char octal[8];
  // Three octal digits at most remain after the & 0777, so four digits and the terminator fit: 18
  // prints as 0022.
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(*mask & 0777));
  // sh -c 'umask 0022 && exec "$0" "$@"' program args...
  std::vector<std::string> out = {"/bin/sh", "-c", std::string("umask ") + octal + " && exec \"$0\" \"$@\""};
  // After sh -c and its script, the next argument becomes $0 and the rest "$@", so argv[0] is the
  // program that exec runs in place of the shell.
  for (auto& a : argv) out.push_back(std::move(a));
  return out;
}

Status make_private(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string first_error;
  auto note = [&](const fs::path& p, const std::error_code& e) {
    if (e && first_error.empty()) first_error = "making " + p.string() + " private: " + e.message();
  };
  fs::create_directories(dir, ec);
  note(dir, ec);
  // fs::permissions follows links, so returning here keeps the call below from changing the link's
  // target.
  if (fs::is_symlink(dir, ec)) return first_error.empty() ? Status{} : make_error(first_error);
  fs::permissions(dir, kFolder, fs::perm_options::replace, ec);
  note(dir, ec);
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  note(dir, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code st_ec;
    // symlink_status describes the link itself; status would describe its target and let the mode
    // change reach outside dir.
    const auto st = it->symlink_status(st_ec);
    if (st_ec || fs::is_symlink(st)) continue;
    std::error_code set_ec;
    // A subfolder gets its mode before increment descends into it, so one its owner could not read
    // becomes readable in time. Sockets, pipes and devices match neither branch and keep their
    // modes.
    if (fs::is_directory(st))
      fs::permissions(it->path(), kFolder, fs::perm_options::replace, set_ec);
    else if (fs::is_regular_file(st))
      fs::permissions(it->path(), kFile, fs::perm_options::replace, set_ec);
    note(it->path(), set_ec);
  }
  note(dir, ec);
  if (!first_error.empty()) return make_error(first_error);
  return {};
}

}  // namespace velto
