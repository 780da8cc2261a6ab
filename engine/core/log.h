#pragma once
// The engine's log channel: one process-wide callback shared by engine code and the tensor
// library. Lines are cut to 1023 bytes; no newline is added for the callback.

#include <cstdint>

#include "engine/include/transcribe.h"

// The engine-internal logger (printf-style). Before any transcribe_log_set the line goes to
// stderr with a newline; after transcribe_log_set(NULL, ...) it is dropped.
void transcribe_log(int32_t level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

namespace transcribe {

// Routes an already formatted line like transcribe_log.
void log_route(int32_t level, const char* text);

// Delivers a line to an installed callback only; never to stderr (diagnostics that would be
// noise for a program that did not ask for logging).
void log_to_callback_only(int32_t level, const char* text);

// The tensor library's log function as installed by transcribe_log_set. Exposed for tests.
void ggml_log_bridge(int ggml_level, const char* text, void* user_data);

// Maps a tensor-library level to an engine level.
int32_t map_ggml_level(int ggml_level);

namespace internal {
// Test hook: back to "never installed" (engine lines go to stderr again).
void log_reset();
}  // namespace internal

}  // namespace transcribe
