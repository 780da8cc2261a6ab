// The updater's fetch against a loopback server: what each failure is called, and that a server
// that says nothing, or stops halfway, ends the fetch at the limit instead of holding it.
#include "lib/update_fetch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "managers/model/testing/hub_server.h"

namespace velto::desktop {
namespace {

using models::testing::HubServer;
using models::testing::ServedFile;
using namespace std::chrono_literals;

// A loopback port that nothing listens on (bound and let go at once).
int unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

TEST(UpdateFetch, GivesTheBodyOrSaysWhatWentWrong) {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(v);
  HubServer server;
  const std::string manifest = R"({"version":"0.2.0"})";
  server.add_file("/latest.json", ServedFile{manifest});
  ServedFile missing{""};
  missing.status_override = 404;
  server.add_file("/missing.json", missing);
  ServedFile failing{""};
  failing.status_override = 503;
  server.add_file("/failing.json", failing);
  ServedFile silent{manifest};
  silent.stall_head_first = 1;
  server.add_file("/silent.json", silent);
  ServedFile halfway{std::string(4096, 'x')};
  halfway.stall_first = 1;
  halfway.stall_after = 100;
  server.add_file("/halfway.bin", halfway);

  UpdateFetchLimits limits;
  limits.answer = 300ms;
  limits.gap = 300ms;
  struct Case {
    std::string path;
    ErrorCode code;  // Unknown: the fetch succeeds
  } cases[] = {
      {"/latest.json", ErrorCode::Unknown},      {"/missing.json", ErrorCode::NotFound},
      {"/failing.json", ErrorCode::Unavailable}, {"/silent.json", ErrorCode::TimedOut},
      {"/halfway.bin", ErrorCode::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = fetch_update_file(server.base_url() + c.path, limits);
    if (c.code == ErrorCode::Unknown) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, manifest);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.code(), c.code) << got.error();
    }
  }
  server.release_stalls();
  auto refused =
      fetch_update_file("http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/latest.json", limits);
  EXPECT_EQ(refused.code(), ErrorCode::Unavailable) << refused.error();
}

}  // namespace
}  // namespace velto::desktop
