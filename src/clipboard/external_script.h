#pragma once
// Runs the user's paste script: the program itself (no shell) with the text as its only
// argument and its standard streams on the null device. The wait happens on a worker thread
// with a deadline; a script still running at the deadline is killed and reported.

#include <chrono>
#include <string>

#include "utils/result.h"

namespace velto::clipboard {

// Errors: "Failed to execute external script '{path}': {os error}",
// "External script '{path}' failed with exit code Some({code})" (or None when a signal ended it),
// "External script '{path}' timed out after {ms} ms and was stopped".
Status run_external_script(const std::string& path, const std::string& text, std::chrono::milliseconds timeout);

}  // namespace velto::clipboard
