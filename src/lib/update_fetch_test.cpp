// The updater's fetch against a loopback server: what each failure is called, and that a server
// that says nothing, or stops halfway, ends the fetch at the limit instead of holding it.
#include "lib/update_fetch.h"

#include <gtest/gtest.h>

#include "managers/model/testing/hub_server.h"
#include "support/loopback_port.h"

namespace velto::desktop {
namespace {

using models::testing::HubServer;
using models::testing::ServedFile;
using namespace std::chrono_literals;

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

  // Short limits only where the server stalls: a loopback answer under a sanitizer on a loaded
  // machine can take longer than they allow, so the other cases keep the default ones.
  UpdateFetchLimits short_limits;
  short_limits.answer = 300ms;
  short_limits.gap = 300ms;
  struct Case {
    std::string path;
    ErrorCode code;  // Unknown: the fetch succeeds
    bool stalls = false;
  } cases[] = {
      {"/latest.json", ErrorCode::Unknown},        {"/missing.json", ErrorCode::NotFound},
      {"/failing.json", ErrorCode::Unavailable},   {"/silent.json", ErrorCode::TimedOut, true},
      {"/halfway.bin", ErrorCode::TimedOut, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = fetch_update_file(server.base_url() + c.path, c.stalls ? short_limits : UpdateFetchLimits{});
    if (c.code == ErrorCode::Unknown) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, manifest);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.code(), c.code) << got.error();
    }
  }
  server.release_stalls();
  auto refused = fetch_update_file(
      "http://127.0.0.1:" + std::to_string(testing_support::unused_loopback_port()) + "/latest.json", {});
  EXPECT_EQ(refused.code(), ErrorCode::Unavailable) << refused.error();
}

}  // namespace
}  // namespace velto::desktop
