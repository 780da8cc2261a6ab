#include "engine/core/fatal_report.h"

#include <unistd.h>

#include <cstring>
#include <mutex>

#include <ggml.h>

namespace transcribe {
namespace {

// Called on the failing thread with the process about to abort, possibly on several threads at
// once: no lock, no allocation, one write per line so that lines from two threads never mix.
void write_abort_line(const char* message) {
  static constexpr char kPrefix[] = "ggml: ";
  char line[1024];
  size_t n = sizeof kPrefix - 1;
  std::memcpy(line, kPrefix, n);
  const size_t room = sizeof line - n - 1;
  const size_t len = message != nullptr ? strnlen(message, room) : 0;
  std::memcpy(line + n, message, len);
  n += len;
  line[n++] = '\n';
  (void)!::write(STDERR_FILENO, line, n);
}

}  // namespace

void report_fatal_errors_without_forking() {
  static std::once_flag once;
  std::call_once(once, [] { ggml_set_abort_callback(&write_abort_line); });
}

}  // namespace transcribe
