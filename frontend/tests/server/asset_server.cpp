// The pages as the desktop shell serves them, over HTTP on 127.0.0.1 for the page tests: every
// request goes through the embedded-asset record built into this executable and the shell's
// fallback chain and content types. Prints the address on its first line, then serves until
// its standard input closes (the test's end). With --list it prints instead every embedded key,
// a line "--", and the script hashes of the record, then exits.
//
// A plain HTTP/1.1 server with one connection at a time: the tests' requests are small, and the
// answers must reach the browser exactly as the asset provider gives them (no transfer
// compression, which a general-purpose server library applies to text on its own).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/embedded_assets.h"

namespace {

bool write_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads the request head and answers it; the connection is closed afterwards.
void answer(int fd, const velto::config::AssetProvider& provider) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<size_t>(n));
  }
  // "GET /path HTTP/1.1"
  const size_t first = head.find(' ');
  const size_t second = first == std::string::npos ? first : head.find(' ', first + 1);
  if (second == std::string::npos) return;
  const std::string method = head.substr(0, first);
  const std::string path = head.substr(first + 1, second - first - 1);
  auto served = method == "GET" ? velto::config::serve_asset(provider, path) : std::nullopt;
  if (!served) {
    write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + served->content_type +
                    "\r\nContent-Length: " + std::to_string(served->bytes.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + served->bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const velto::config::AssetProvider provider(velto::config::embedded_assets());
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const auto& [key, file] : provider.assets().files) std::printf("%s\n", key.c_str());
    std::printf("--\n");
    for (const auto& hash : provider.assets().script_hashes) std::printf("%s\n", hash.c_str());
    return 0;
  }

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "velto-asset-server: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("http://127.0.0.1:%d\n", ntohs(address.sin_port));
  std::fflush(stdout);

  // Serves until the parent closes our standard input.
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) break;
    if (fds[1].revents) {
      char c;
      if (read(STDIN_FILENO, &c, 1) <= 0) break;
    }
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      answer(fd, provider);
      shutdown(fd, SHUT_WR);
      close(fd);
    }
  }
  close(listener);
  return 0;
}
