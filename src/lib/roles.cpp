/*
 * Picks the role by position and count: the worker flag allows further arguments, while "mcp"
 * followed by another argument falls through to Desktop.
 */
#include "lib/roles.h"

namespace velto {

Role choose_role(const std::vector<std::string>& argv) {
  if (argv.size() > 1 && argv[1] == "--transcribe-worker") return Role::TranscribeWorker;
  if (argv.size() == 2 && argv[1] == "mcp") return Role::McpServer;
  if (argv.size() == 3 && argv[1] == "--mute-guard") return Role::MuteGuard;
  if (argv.size() == 3 && argv[1] == "--clipboard-keeper") return Role::ClipboardKeeper;
  return Role::Desktop;
}

}  // namespace velto
