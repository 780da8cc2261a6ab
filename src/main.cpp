// The entry point: hands the whole process to exactly one role.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/cli.h"
#include "lib/roles.h"

int main(int argc, char** argv) {
  // Arguments are raw bytes; nothing here decodes them.
  std::vector<std::string> args(argv, argv + argc);
  // Stays 0 on the Desktop path when the application ran, as no status is taken from run().
  int status = 0;
  switch (velto::choose_role(args)) {
    case velto::Role::TranscribeWorker:
      status = velto::run_transcribe_worker();
      break;
    case velto::Role::McpServer:
      status = velto::run_mcp_server();
      break;
    // Reading args[2] here and in the next case relies on choose_role picking these roles only
    // when at least three arguments are present.
    case velto::Role::MuteGuard: status = velto::run_mute_guard(args[2]); break;
    case velto::Role::ClipboardKeeper: status = velto::run_clipboard_keeper(args[2]); break;
    case velto::Role::Desktop: {
      auto parsed = velto::cli::parse_cli(args);
      // Without args the application is not started: the parser's texts go to their own streams
      // and its exit code becomes the process status.
      if (!parsed.args) {
        std::fputs(parsed.out.c_str(), stdout);
        std::fputs(parsed.err.c_str(), stderr);
        status = parsed.exit_code;
        break;
      }
      velto::remember_arguments(args);
      velto::run(std::move(*parsed.args));
    }
  }
  std::fflush(stdout);
  return status;
}
