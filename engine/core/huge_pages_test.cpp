// Which spans of a mapping are marked for 2 MiB pages: the whole 2 MiB spans inside the range
// given, nothing outside it, and nothing for a range that holds no whole span. Read back from
// the kernel's own account of the mapping (/proc/self/smaps, the "hg" flag).

#include "engine/core/huge_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

using namespace transcribe;

namespace {

constexpr uintptr_t kHuge = uintptr_t{2} << 20;

// Whether the mapping holding `at` carries the flag that asks for huge pages.
bool marked(uintptr_t at) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(':') > line.find(' ')) {
      inside = lo <= at && at < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line.find(" hg") != std::string::npos;
  }
  return false;
}

TEST(HugePages, MarksTheWholeSpansInsideTheRange) {
  if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) GTEST_SKIP() << "a kernel without huge pages";
  // Eight spans of address space, the first of them aligned to a span.
  const size_t reserve = 10 * kHuge;
  void* raw = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(raw, MAP_FAILED);
  const uintptr_t base = (reinterpret_cast<uintptr_t>(raw) + kHuge - 1) & ~(kHuge - 1);
  struct Case {
    const char* name;
    uintptr_t offset, bytes;  // the range asked, from base
    uintptr_t first, last;    // the span marked, from base (first == last: none)
  };
  const Case cases[] = {
      {"aligned both ends", 0, 2 * kHuge, 0, 2 * kHuge},
      {"ragged both ends", 3 * kHuge + 4096, 3 * kHuge, 4 * kHuge, 6 * kHuge},
      {"under one span", 7 * kHuge + 4096, kHuge, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    advise_huge_pages(reinterpret_cast<void*>(base + c.offset), c.bytes);
    if (c.first != c.last) {
      EXPECT_TRUE(marked(base + c.first));
      EXPECT_TRUE(marked(base + c.last - 1));
      EXPECT_FALSE(marked(base + c.last)) << "past the range's last whole span";
      if (c.first > 0) {
        EXPECT_FALSE(marked(base + c.first - 1)) << "before the range's first whole span";
      }
    } else {
      EXPECT_FALSE(marked(base + c.offset));
      EXPECT_FALSE(marked(base + c.offset + c.bytes - 1));
    }
  }
  munmap(raw, reserve);
}

TEST(HugePages, TakesNothingItCannotUse) {
  advise_huge_pages(nullptr, 1 << 30);
  advise_huge_pages(static_cast<ggml_backend_buffer_t>(nullptr));
  advise_huge_pages(reinterpret_cast<void*>(UINTPTR_MAX - kHuge), 4 * kHuge);  // would wrap around
}

}  // namespace
