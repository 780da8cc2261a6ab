/*
 * Appends every line the callback receives to one vector and answers queries by scanning it, both
 * under the same mutex, so a test can read while another thread logs. The registered user pointer
 * is the object's own address, which static on_line casts back.
 */
#include "engine/testing/log_capture.h"

#include "engine/core/log.h"
#include "engine/include/transcribe.h"

namespace velto::engine_testing {

LogCapture::LogCapture() { transcribe_log_set(&LogCapture::on_line, this); }

LogCapture::~LogCapture() { transcribe::internal::log_reset(); }

void LogCapture::on_line(int32_t level, const char* text, void* self) {
  auto* capture = static_cast<LogCapture*>(self);
  std::lock_guard<std::mutex> lock(capture->mu_);
  capture->lines_.push_back({level, text});
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

// An empty needle is found in every line, so contains("", level) asks whether anything was logged
// at that level.
bool LogCapture::contains(const std::string& needle, int32_t level) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& l : lines_) {
    if ((level < 0 || l.level == level) && l.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

size_t LogCapture::count(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  // Adds one per matching line, however often the needle occurs in it.
  for (const auto& l : lines_) n += l.text.find(needle) != std::string::npos;
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

std::string LogCapture::dump() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += "[" + std::to_string(l.level) + "] " + l.text + "\n";
  return out;
}

}  // namespace velto::engine_testing
