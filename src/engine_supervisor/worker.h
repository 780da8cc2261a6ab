#pragma once
// The engine worker role: the process started with "--transcribe-worker". It reads request frames
// on standard input, answers each with one response frame on a private copy of standard output,
// and writes its log records to standard error as tagged lines.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine_supervisor/engine_api.h"
#include "logging/log.h"

namespace velto::engine_supervisor {

inline constexpr std::string_view kWorkerTarget = "nodra_app_lib::engine_supervisor::worker";

// Runs the whole worker role with this engine and the process arguments; returns the exit
// status: 0 when the request channel closes, 1 after a failed response write, 2 when standard
// output cannot be claimed or the request reader cannot start. A clean end of standard input
// ends the process at once with 0, a malformed frame with 1.
int32_t run_worker_process(EngineApi& engine, const std::vector<std::string>& args);

// The worker's log level from NODRA_TRANSCRIBE_WORKER_LOG's value (null when unset): the exact
// names off..trace in any letter case, otherwise info.
log::Level worker_log_level(const char* value);

// A log record as the worker writes it: per line "\x01LEVEL\tTARGET\tline\n".
std::string worker_log_lines(log::Level level, std::string_view target, std::string_view message);

// The arguments of the running process, read from /proc/self/cmdline.
std::vector<std::string> current_process_args();

}  // namespace velto::engine_supervisor
