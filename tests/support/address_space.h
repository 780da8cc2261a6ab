#pragma once
// Running a child with its address space bounded (prlimit --as), for tests that show a process
// keeps its memory within a figure: an allocation past it fails in the child instead of taking
// the machine's memory.

#include <cstdint>
#include <string>
#include <vector>

// The address sanitizer's shadow memory alone is larger than any limit a test can set (GCC names
// it with a macro, clang with a feature): there the child runs unbounded.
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

}  // namespace velto::testing_support
