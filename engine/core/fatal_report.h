#pragma once
// How the engine's process ends when ggml finds a broken invariant in a graph (an assertion in a
// compute thread). ggml's own path forks a debugger or a backtrace printer from the failing
// thread and waits for it; when several compute threads fail at once, each child waits on a pipe
// that the other children hold open, none of them exits and the process hangs instead of
// ending. Here ggml's message goes to standard error as one line ("ggml: <file>:<line>: <what>")
// and ggml then aborts the process (SIGABRT) without forking anything.

namespace transcribe {

// Installs the report for the whole process; idempotent. Every entry point that may compute
// calls it through ensure_default_backends.
void report_fatal_errors_without_forking();

}  // namespace transcribe
