#pragma once
// Headless mode: the desktop role without a window, for scripts and benchmarks. It lists the
// speech engine's compute devices and the models, and transcribes one WAV file through the same
// batch path as a dictation, as `--list-devices`, `--list-models` and `--transcribe-file` ask.

#include "lib/cli.h"

namespace velto::headless {

// Creates the model and transcription managers, runs the headless job on the calling thread
// (results on standard output, errors on standard error), unloads the model, flushes both
// streams and returns the process's exit status: 0 on success, 1 when a listing, a load or a
// transcription failed, 2 when the WAV file is unusable or no model was chosen. Shows no window
// and registers no single instance. Blocks for as long as loads and transcriptions take.
[[nodiscard]] int run_headless(const cli::CliArgs& args);

}  // namespace velto::headless
