/*
 * Polls a Unix socket by connecting to it, pausing 10 ms between tries, until a connection
 * succeeds or the server process ends. Each successful probe is closed at once, so the server sees
 * one short-lived client.
 */
#include "support/unix_listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace velto::testing_support {
namespace {

bool accepts(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // Leaves room for the terminating NUL: with Linux's 108-byte sun_path, 107 characters is the
  // longest path.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool wait_for_listener(const std::filesystem::path& socket, pid_t server) {
  // waitpid would take zero or a negative pid as a group or any child.
  if (server <= 0) return false;
  for (;;) {
    if (accepts(socket)) return true;
    int status = 0;
    if (::waitpid(server, &status, WNOHANG) == server) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velto::testing_support
