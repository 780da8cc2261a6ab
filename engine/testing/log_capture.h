#pragma once
// Collects the engine's log lines for assertions. Installs itself as the log callback on
// construction and puts the engine back to "no callback installed" on destruction.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace velto::engine_testing {

struct LogLine {
  int32_t level;
  std::string text;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // True when some line contains `needle` (at `level`, unless level is -1).
  bool contains(const std::string& needle, int32_t level = -1) const;
  size_t count(const std::string& needle) const;
  void clear();
  std::string dump() const;  // every line, for failure messages

 private:
  static void on_line(int32_t level, const char* text, void* self);
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;  // guarded by mu_
};

}  // namespace velto::engine_testing
