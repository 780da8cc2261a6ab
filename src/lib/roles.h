#pragma once
// The executable's roles, chosen by the entry point from the first arguments: the three a user
// starts, and the mute guard and the clipboard keeper the desktop run starts for itself.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/cli.h"

namespace velto {

enum class Role { TranscribeWorker, McpServer, MuteGuard, ClipboardKeeper, Desktop };

// "--transcribe-worker" exactly at position 1 selects the worker; "mcp" as the one and only
// argument selects the MCP server; "--mute-guard" followed by exactly one argument (the data
// folder) selects the mute guard, "--clipboard-keeper" followed by exactly one argument (the data
// folder) the clipboard keeper; anything else is the desktop command line.
Role choose_role(const std::vector<std::string>& argv);

// The speech-engine worker: serves framed requests on standard input; returns the exit status.
int32_t run_transcribe_worker();

// The MCP server on standard input and output; returns the exit status.
int32_t run_mcp_server();

// The mute guard of a desktop run whose data folder is `data_dir` (see audio/mute_guard.h);
// returns the exit status.
int32_t run_mute_guard(const std::string& data_dir);

// The clipboard keeper of a desktop run whose data folder is `data_dir` (see
// clipboard/clipboard_keeper.h); returns the exit status.
int32_t run_clipboard_keeper(const std::string& data_dir);

// Keeps the process arguments for a restart of the desktop application.
void remember_arguments(const std::vector<std::string>& argv);

// The desktop application's start-up sequence. Never returns.
[[noreturn]] void run(cli::CliArgs args);

}  // namespace velto
