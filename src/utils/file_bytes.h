#pragma once
// A whole file read into memory, byte for byte.

#include <filesystem>
#include <string>

#include "utils/expected.h"

namespace velto {

// The file's bytes, or the errno of the failed open or read (ENOENT for a missing file).
Expected<std::string, int> read_file_bytes(const std::filesystem::path& path);

}  // namespace velto
