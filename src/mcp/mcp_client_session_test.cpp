// Runs the official MCP TypeScript SDK under Node.js as the client of the built `velto mcp`.
#include <gtest/gtest.h>

#include "mcp/mcp_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto::mcp {
namespace {

// Both databases are written before the client script starts, and the script gets the server's
// path, the data folder and the fixture's zone as arguments.
TEST(McpClientSession, SdkOverStdio) {
  const std::string node = VELTO_NODE_EXECUTABLE;
  // CMake's find_program leaves a value ending in NOTFOUND when it finds nothing; that fails the
  // test here instead of skipping it.
  ASSERT_FALSE(node.empty() || node.find("NOTFOUND") != std::string::npos) << "Node.js is needed for this test";
  testing_support::TempDir dir;
  fixture::write_notes(dir.path());
  fixture::write_history(dir.path());
  testing_support::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  auto r = testing_support::run_process({node, VELTO_MCP_CLIENT_SCRIPT, VELTO_NODE_MODULES,
                                         testing_support::velto_executable().string(), dir.path().string(),
                                         fixture::kFixtureZone},
                                        options);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // A zero exit code alone would also accept a script that stopped early without finishing its
  // checks.
  EXPECT_NE(r.out.find("all checks passed"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace velto::mcp
