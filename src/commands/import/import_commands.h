#pragma once
// Bringing notes in (transcript files, Wispr Flow) and connecting Claude Desktop to the MCP
// server, on the command boundary.

#include <filesystem>
#include <functional>
#include <optional>

#include "commands/command_list.h"
#include "commands/wire.h"
#include "mcp/claude_desktop.h"
#include "notetaker/import/import_report.h"

namespace velto::commands {

// Where these commands look outside the data folder. Unmanaged, they use the process's own:
// HOME (else the account's home) for Wispr Flow, and `mcp::claude_places()`. Tests manage one.
struct ImportPlaces {
  std::function<std::optional<std::filesystem::path>()> home;
  std::function<mcp::ClaudePlaces()> claude;
};

Status register_import_commands(CommandList& list);

#define VELTO_IMPORT_WIRE(T)                     \
  template <>                                    \
  struct Wire<T> {                               \
    static ojson encode(const T& value);         \
    static TypeExpr describe(TypeRegistry& reg); \
  };
VELTO_IMPORT_WIRE(notes_import::ImportReport)
VELTO_IMPORT_WIRE(mcp::ClaudeConnection)
#undef VELTO_IMPORT_WIRE

}  // namespace velto::commands
