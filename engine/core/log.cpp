/*
 * Routes engine lines and the tensor library's messages to one process-wide callback, or to stderr
 * while none was ever set. Both sources meet in log_route, which records errors for the caller
 * first and then looks at the callback. The callback pointer has three states: null for never set,
 * a marker function for silence, anything else for delivery. The callback and its user data are
 * separate atomics, so the order in which they are stored matters.
 */
#include "engine/core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <ggml.h>

#include "engine/core/last_error.h"

namespace {

constexpr size_t kLineBytes = 1024;

// Stands for "installed as null": silence, as opposed to "never installed": stderr.
void silent_marker(int32_t, const char*, void*) {}

std::atomic<transcribe_log_callback> g_callback{nullptr};
std::atomic<void*> g_user_data{nullptr};

// An exception must not leave this function, because the caller may be C code of the tensor
// library. The text goes to stderr instead.
void deliver(transcribe_log_callback cb, int32_t level, const char* text) {
  try {
    cb(level, text, g_user_data.load(std::memory_order_relaxed));
  } catch (...) {
    std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", text);
  }
}

void bridge_for_ggml(enum ggml_log_level level, const char* text, void* user_data) {
  transcribe::ggml_log_bridge(static_cast<int>(level), text, user_data);
}

}  // namespace

void transcribe_log(int32_t level, const char* fmt, ...) {
  char line[kLineBytes];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  transcribe::log_route(level, line);
}

namespace transcribe {

void log_route(int32_t level, const char* text) {
  // Collected before any routing: a silenced engine still tells its caller why a call failed.
  if (level == TRANSCRIBE_LOG_ERROR) capture_error_line(text);
  transcribe_log_callback cb = g_callback.load(std::memory_order_acquire);
  if (cb == nullptr) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  if (cb == &silent_marker) return;
  deliver(cb, level, text);
}

void log_to_callback_only(int32_t level, const char* text) {
  transcribe_log_callback cb = g_callback.load(std::memory_order_acquire);
  if (cb == nullptr || cb == &silent_marker) return;
  deliver(cb, level, text);
}

int32_t map_ggml_level(int ggml_level) {
  switch (ggml_level) {
    case GGML_LOG_LEVEL_NONE: return TRANSCRIBE_LOG_NONE;
    case GGML_LOG_LEVEL_DEBUG: return TRANSCRIBE_LOG_DEBUG;
    case GGML_LOG_LEVEL_INFO: return TRANSCRIBE_LOG_INFO;
    case GGML_LOG_LEVEL_WARN: return TRANSCRIBE_LOG_WARN;
    case GGML_LOG_LEVEL_ERROR: return TRANSCRIBE_LOG_ERROR;
    case GGML_LOG_LEVEL_CONT: return TRANSCRIBE_LOG_CONT;
    // A level this code does not know is still passed on, as information.
    default: return TRANSCRIBE_LOG_INFO;
  }
}

void ggml_log_bridge(int ggml_level, const char* text, void*) {
  if (text == nullptr) return;
  char line[kLineBytes];
  std::snprintf(line, sizeof line, "%s", text);
  size_t n = std::strlen(line);
  // Only one newline goes: a message ending in a blank line keeps it.
  if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
  log_route(map_ggml_level(ggml_level), line);
}

namespace internal {
void log_reset() {
  g_callback.store(nullptr, std::memory_order_release);
  g_user_data.store(nullptr, std::memory_order_relaxed);
}
}  // namespace internal

}  // namespace transcribe

extern "C" void transcribe_log_set(transcribe_log_callback callback, void* user_data) {
  // Stored before the callback: the release store below, paired with the acquire load in
  // log_route, ensures that a thread seeing the new callback also sees its data.
  g_user_data.store(user_data, std::memory_order_relaxed);
  g_callback.store(callback != nullptr ? callback : &silent_marker, std::memory_order_release);
  // Done for a null callback too, so that silence covers the tensor library as well.
  ggml_log_set(&bridge_for_ggml, nullptr);
}
