/*
 * Formats a message into a fixed stack buffer and passes it to the installed sink, or to standard
 * error while none is set.
 */
#include "engine/tokenizer/text_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace transcribe {
namespace {

std::atomic<void*> g_user_data{nullptr};
std::atomic<TextLogSink> g_sink{nullptr};

}  // namespace

void set_text_log_sink(TextLogSink sink, void* user_data) {
  // Stored before the sink's release store, so a thread that acquires the new sink also sees the
  // data belonging to it.
  g_user_data.store(user_data, std::memory_order_relaxed);
  g_sink.store(sink, std::memory_order_release);
}

void text_log(int level, const char* fmt, ...) {
  char buf[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  const TextLogSink sink = g_sink.load(std::memory_order_acquire);
  if (!sink) {
    std::fprintf(stderr, "%s\n", buf);
    return;
  }
  // An exception from the sink stops here, so logging never throws it into the caller.
  try {
    sink(level, buf, g_user_data.load(std::memory_order_relaxed));
  } catch (...) {
    std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", buf);
  }
}

}  // namespace transcribe
