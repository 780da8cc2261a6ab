#include "engine/core/last_error.h"

#include "engine/core/model.h"

namespace transcribe {
namespace {

// A reason longer than this is cut: the first lines name the cause, later ones repeat it.
constexpr size_t kMaxReasonBytes = 4096;

thread_local ErrorCapture* t_open = nullptr;  // the thread's collecting capture
thread_local std::string t_last_error;         // what transcribe_last_error answers

// Cuts `s` to at most `n` bytes without splitting a UTF-8 sequence.
void cut_utf8(std::string* s, size_t n) {
  if (s->size() <= n) return;
  s->resize(n);
  size_t start = s->size();
  while (start > 0 && (static_cast<unsigned char>((*s)[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return;
  const auto lead = static_cast<unsigned char>((*s)[start - 1]);
  const size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (start - 1 + want > s->size()) s->resize(start - 1);
}

}  // namespace

ErrorCapture::ErrorCapture(transcribe_session* session) : session_(session), active_(t_open == nullptr) {
  if (active_) t_open = this;
}

ErrorCapture::~ErrorCapture() {
  if (active_) t_open = nullptr;
}

transcribe_status ErrorCapture::finish(transcribe_status status) {
  if (!active_) return status;
  if (status == TRANSCRIBE_OK) lines_.clear();
  t_last_error = lines_;
  if (session_ != nullptr) session_->last_error = lines_;
  return status;
}

void capture_error_line(const char* text) {
  ErrorCapture* open = t_open;
  if (open == nullptr || text == nullptr || open->lines_.size() >= kMaxReasonBytes) return;
  if (!open->lines_.empty()) open->lines_ += "; ";
  open->lines_ += text;
  cut_utf8(&open->lines_, kMaxReasonBytes);
}

}  // namespace transcribe

extern "C" {

const char* transcribe_last_error(void) { return transcribe::t_last_error.c_str(); }

const char* transcribe_session_last_error(const transcribe_session* session) {
  return session != nullptr ? session->last_error.c_str() : "";
}

}  // extern "C"
