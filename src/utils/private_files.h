#pragma once
// What the application writes in its data folder (settings, history, notes, recordings, the log)
// is the user's alone: the process creates files 0600 and folders 0700, and programs it starts
// for the user (the opener, a paste script) get back the file-creation mask it was started with.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"

namespace velto {

// Sets the process's file-creation mask to 077 and remembers the one it replaced. Once, while
// the process is single-threaded (the mask is process-wide).
void make_created_files_private();

// The mask the process was started with; none while make_created_files_private was not called.
std::optional<mode_t> inherited_umask();

// `argv` run through /bin/sh with the inherited mask restored first, for a program the user
// runs as their own (a browser, their script); `argv` unchanged when the mask was never changed.
// The arguments stay positional parameters of the shell: none of them is read as shell text.
std::vector<std::string> with_inherited_umask(std::vector<std::string> argv);

// Makes `dir` (created when missing) and everything below it the user's alone: folders 0700,
// files 0600. Symbolic links are left as they are and not followed. The first failure is the
// error; the walk goes on past it.
Status make_private(const std::filesystem::path& dir);

}  // namespace velto
