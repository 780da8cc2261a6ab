// Roles whose subsystems are not part of this build yet. Each answers with a clear error.
#include <cstdio>

#include "lib/roles.h"

namespace velto {

int32_t run_mcp_server() {
  std::fputs("velto mcp: the MCP server is not available in this build\n", stderr);
  return 1;
}

}  // namespace velto
