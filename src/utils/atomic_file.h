#pragma once
// Writing a file whole: every file the application replaces (settings, keys, the clipboard it
// borrows, Claude Desktop's config, window frames) goes through here, so that a crash or a power
// loss leaves the old file or the new one, and a link someone planted in the folder is never
// followed.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace velto {

struct AtomicWriteOptions {
  // The file's permissions, exactly: the creation mask does not narrow them.
  mode_t mode = 0600;
  // The temporary file is "<name>.<tag>-XXXXXX" beside the target.
  std::string temp_tag = "tmp";
  // False skips the syncs of the file and its folder, for state that is worthless after a power
  // loss anyway: a crash of the process still leaves the old file or the new one whole, but a
  // power loss may leave either, or an empty file. Everything else stays as it is.
  bool durable = true;
};

// Replaces the file at `target` with `bytes`. The bytes go to a temporary file this call creates
// itself in the target's folder, under a fresh name (O_CREAT|O_EXCL, so nothing already at that
// name is opened or followed), are synced, and the file is renamed over the target; the folder
// is synced after (neither is synced when `options.durable` is false). The target stays a
// regular file: a symbolic link at its name is replaced by the new file and never written
// through; a folder, FIFO, socket or device there is left alone and refused
// (ErrorCode::InvalidArgument). The folder must exist. On failure the target is as it
// was and the temporary file is gone. Errors name the path and carry the system's code.
// Any thread; two writers of one target must be serialised by their caller (the last rename wins).
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const AtomicWriteOptions& options = {});

// Creates the file `path` holding `bytes`, with permissions `mode` exactly, synced: for copies
// that must never replace anything. False, with nothing written, when anything is at that name
// already (a link included, which is not followed); an error when the file cannot be written, in
// which case nothing is left at the name.
Result<bool> write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

}  // namespace velto
