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

// Opens a file the application writes in place in its folders (a download's partial file, a
// recording, the log), as open(2) does with `flags` (O_WRONLY or O_RDWR, with O_CREAT, O_EXCL,
// O_TRUNC, O_APPEND as wanted) and close-on-exec. A link someone planted at the name is never
// followed: a symbolic link fails with ELOOP, a file with more than one name (a hard link to a
// file elsewhere) with EMLINK before anything is cut or written; anything but a regular file
// fails with EINVAL at once (a FIFO does not block the caller). The file descriptor, or -1 with
// errno set. Folders above the name are followed as usual (a linked data folder works).
int open_own_file(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// For files another library opens by name to write in (a database and its journals), which it
// would follow through a link: fails (InvalidArgument, naming the file) when a symbolic link or
// a second name of a file elsewhere is at `path`. Nothing there, or a file of its own, passes.
Status refuse_planted_link(const std::filesystem::path& path);

// Creates the file `path` holding `bytes`, with permissions `mode` exactly, synced: for copies
// that must never replace anything. False, with nothing written, when anything is at that name
// already (a link included, which is not followed); an error when the file cannot be written, in
// which case nothing is left at the name.
Result<bool> write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

}  // namespace velto
