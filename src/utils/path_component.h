#pragma once
// Names read back from stored data (a meeting id from notes.db, a recording's file name from
// history.db, a commit named by a model cache's ref file) become paths inside one folder of ours.
// A data folder restored from a backup, synced or written by another program is outside input:
// a name that climbs out of its folder ("../../x") or names a path below it ("a/b") must never
// reach the file system there, or deleting a meeting's audio deletes someone else's folder.

#include <filesystem>
#include <string_view>

#include "utils/result.h"

namespace velto {

// True for a name that stays inside the folder it is joined to as one entry of it: not empty,
// not "." or "..", no '/' and no NUL.
bool is_plain_path_component(std::string_view name);

// `dir` joined with `name`, or an InvalidArgument error naming both when `name` is not a plain
// path component: "<what> \"<name>\" would leave <dir>". `what` says what the name is ("the
// meeting id", "the recording's file name"). The name is shown as stored, invalid UTF-8 and
// control characters replaced, so a log line cannot be forged by it.
Result<std::filesystem::path> path_inside(const std::filesystem::path& dir, std::string_view name,
                                          std::string_view what);

}  // namespace velto
