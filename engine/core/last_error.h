#pragma once
// The reason behind a failed interface call. While a call runs, the error lines the engine logs
// on the calling thread (its own and the tensor library's) are collected; when the call fails
// they become the thread's last error and, for a call on a session, the session's. The log
// callback still receives every line.

#include <string>

#include "engine/include/transcribe.h"

struct transcribe_session;

namespace transcribe {

// One per interface call, on the calling thread's stack. A capture opened while another one is
// active on the thread (a call made from inside a call) leaves the lines to the outer one.
class ErrorCapture {
 public:
  explicit ErrorCapture(transcribe_session* session = nullptr);
  ~ErrorCapture();
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  // Ends the call: on failure the collected lines (joined by "; ") become the last error, on
  // success it is cleared. Returns `status`.
  transcribe_status finish(transcribe_status status);

 private:
  friend void capture_error_line(const char* text);
  transcribe_session* session_;
  bool active_;
  std::string lines_;
};

// Adds an error line to the thread's open capture, if any (called by the log router).
void capture_error_line(const char* text);

}  // namespace transcribe
