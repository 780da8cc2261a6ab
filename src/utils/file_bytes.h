#pragma once
// A whole file read into memory, byte for byte.

#include <filesystem>
#include <string>

#include "utils/expected.h"

namespace velto {

// The error of a path that names something other than a regular file or a folder (a FIFO, a
// socket, a device): never an errno value.
inline constexpr int kNotRegularFile = -1;

// The file's bytes, or the errno of the failed open or read (ENOENT for a missing file, EISDIR
// for a folder). Only regular files are read (links followed): anything else gives
// kNotRegularFile at once, so a FIFO left where a file belongs cannot block the reader.
Expected<std::string, int> read_file_bytes(const std::filesystem::path& path);
// The same, refusing with EFBIG a file of more than `max_bytes` (before reading, by its size, and
// while reading, for files whose size says nothing, such as those of /proc).
Expected<std::string, int> read_file_bytes(const std::filesystem::path& path, size_t max_bytes);

// 0 when `path` names a regular file that can be opened for reading (links followed), else the
// error as read_file_bytes gives it; for files another library opens by name, which would wait
// for ever on a FIFO. The file may still change before that library opens it.
int regular_file_error(const std::filesystem::path& path);

// strerror's text for an errno, "not a regular file" for kNotRegularFile.
std::string file_error_text(int error);

}  // namespace velto
