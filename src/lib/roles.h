#pragma once
// The executable's three roles, chosen by the entry point from the first arguments.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/cli.h"

namespace velto {

enum class Role { TranscribeWorker, McpServer, Desktop };

// "--transcribe-worker" exactly at position 1 selects the worker; "mcp" as the one and only
// argument selects the MCP server; anything else is the desktop command line.
Role choose_role(const std::vector<std::string>& argv);

// The speech-engine worker: serves framed requests on standard input; returns the exit status.
int32_t run_transcribe_worker();

// The MCP server on standard input and output; returns the exit status.
int32_t run_mcp_server();

// Keeps the process arguments for a restart of the desktop application.
void remember_arguments(const std::vector<std::string>& argv);

// The desktop application's start-up sequence. Never returns.
[[noreturn]] void run(cli::CliArgs args);

}  // namespace velto
