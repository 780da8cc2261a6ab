#pragma once
// A disk that takes no more than a few bytes per file, for tests of writes that fail part way.

#include <sys/resource.h>

#include <csignal>

namespace velto::testing_support {

// While it lives, files this process writes stop growing at `bytes` and a write past that fails
// (with SIGXFSZ ignored, as it would end the process); the old limit and handler come back when
// it goes. The limit holds for the whole process, so keep its scope to the write under test:
// the test's own output would fail past it too.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved_;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  struct rlimit saved_ {};
  void (*saved_handler_)(int) = SIG_DFL;
};

}  // namespace velto::testing_support
