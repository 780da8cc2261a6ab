#pragma once
// A small data folder for the MCP tests: a notes database with four notes, a folder and their
// people, and a dictation history database. Times are chosen in the zone kFixtureZone.

#include <filesystem>

namespace velto::mcp::fixture {

// Central European rules written out, so no time-zone database is needed.
inline constexpr const char* kFixtureZone = "CET-1CEST,M3.5.0,M10.5.0/3";

void write_notes(const std::filesystem::path& data_dir);
void write_history(const std::filesystem::path& data_dir);

}  // namespace velto::mcp::fixture
