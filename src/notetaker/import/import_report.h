#pragma once
// What an import into the notes library reports, and the text helpers its readers share.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace velto::notes_import {

struct ImportReport {
  uint32_t imported = 0;
  std::vector<std::string> failed;  // "name: reason", in processing order
  bool operator==(const ImportReport&) const = default;
};

// Unicode White_Space trimming (the notes library's rule) at one or both ends.
std::string trim_start_ws(std::string_view text);
std::string trim_end_ws(std::string_view text);
std::string trim_ws(std::string_view text);

// Splits at line feeds; a carriage return before a line feed is dropped with it, and a final line
// feed does not start an empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// The whole file as bytes; the error is the system's text.
Result<std::string> read_import_file(const std::filesystem::path& path);

}  // namespace velto::notes_import
