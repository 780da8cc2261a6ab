#pragma once
// Bounds on the memory a process may map, for tests that show something keeps its memory within a
// figure (a damaged file refused before it allocates what it claims) without timing or guessing
// at it: an allocation past the bound fails instead of taking the machine's memory. A child is
// bounded with prlimit --as, this process for a scope.

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// The address sanitizer's shadow memory alone is larger than any limit a test can set (GCC names
// it with a macro, clang with a feature): there nothing is bounded.
#if defined(__SANITIZE_ADDRESS__)
#define VELTO_SANITIZED_ADDRESSES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTO_SANITIZED_ADDRESSES 1
#endif
#endif

namespace velto::testing_support {

// `argv` (its program first) run under /usr/bin/prlimit with at most `bytes` of address space;
// `argv` unchanged where the sanitizer's shadow rules a limit out. Run it with MALLOC_ARENA_MAX=2
// in the environment: on a machine of many cores glibc's arenas of 64 MB a thread would reserve
// more than the work itself.
inline std::vector<std::string> within_address_space(uint64_t bytes, std::vector<std::string> argv) {
#if defined(VELTO_SANITIZED_ADDRESSES)
  (void)bytes;
  return argv;
#else
  argv.insert(argv.begin(), {"/usr/bin/prlimit", "--as=" + std::to_string(bytes)});
  return argv;
#endif
}

// The address space this process maps now (VmSize), in bytes; 0 when /proc does not say.
inline uint64_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// While it lives, the process may map at most `headroom` bytes more than it maps now: an
// allocation past that fails (std::bad_alloc, or a null from malloc) instead of taking the
// memory. The limit holds for every thread of the process, so keep its scope to the call under
// test. Under the address sanitizer (and where /proc does not say what is mapped) nothing is
// limited: active() tells.
class ScopedAddressSpaceLimit {
 public:
  explicit ScopedAddressSpaceLimit(uint64_t headroom) {
#if !defined(VELTO_SANITIZED_ADDRESSES)
    const uint64_t now = mapped_bytes();
    if (now == 0 || getrlimit(RLIMIT_AS, &saved_) != 0) return;
    struct rlimit bound = saved_;
    bound.rlim_cur = static_cast<rlim_t>(now + headroom);
    if (saved_.rlim_max != RLIM_INFINITY && bound.rlim_cur > saved_.rlim_max) bound.rlim_cur = saved_.rlim_max;
    active_ = setrlimit(RLIMIT_AS, &bound) == 0;
#else
    (void)headroom;
#endif
  }
  ~ScopedAddressSpaceLimit() {
    if (active_) setrlimit(RLIMIT_AS, &saved_);
  }
  ScopedAddressSpaceLimit(const ScopedAddressSpaceLimit&) = delete;
  ScopedAddressSpaceLimit& operator=(const ScopedAddressSpaceLimit&) = delete;

  bool active() const { return active_; }

 private:
  struct rlimit saved_ {};
  bool active_ = false;
};

}  // namespace velto::testing_support
