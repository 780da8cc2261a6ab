// Large blocks stay mapped apart from the heap after a larger mapped block was freed: glibc's
// default moves its bound up to that block's size, and a run's buffers of a few MiB then came
// from the heap, where what the next run did not take again stayed resident.

#include "engine/core/heap_trim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// glibc's own allocator only: the address sanitizer's takes malloc over and keeps no such bound
// (GCC names it with a macro, clang with a feature).
#if defined(__SANITIZE_ADDRESS__)
#define VELTO_OWN_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTO_OWN_MALLOC 1
#endif
#endif

namespace {

#if defined(__GLIBC__) && !defined(VELTO_OWN_MALLOC)
// Where a block's address goes, so the compiler keeps the allocation.
void* volatile g_kept = nullptr;

size_t mapped_bytes() { return mallinfo2().hblkhd; }

// What a heap left with free holes by earlier work hands out comes from those holes, whatever
// the bound: a block is mapped only when the heap has no room for it. So the blocks are measured
// in a process of their own (gtest's threadsafe death tests start this executable afresh), not
// after the other tests of this executable have left holes of every size.
void blocks_of_the_bound_or_more_are_mapped() {
  transcribe::keep_large_blocks_mapped();
  // Freeing a mapped 24 MiB block is what raised glibc's bound to 24 MiB.
  void* large = std::malloc(size_t{24} << 20);
  if (large == nullptr) std::_Exit(2);
  std::memset(large, 1, 4096);
  g_kept = large;
  std::free(large);
  struct Case {
    size_t bytes;
    bool mapped;
  };
  int wrong = 0;
  for (const Case c : {Case{transcribe::kMappedBlockBytes, true}, Case{size_t{4} << 20, true},
                       Case{transcribe::kMappedBlockBytes / 4, false}}) {
    const size_t before = mapped_bytes();
    void* block = std::malloc(c.bytes);
    if (block == nullptr) std::_Exit(2);
    std::memset(block, 2, 4096);
    g_kept = block;
    const bool mapped = mapped_bytes() >= before + c.bytes;
    std::free(block);
    const size_t after = mapped_bytes();
    if (mapped != c.mapped || after != before) {
      std::fprintf(stderr, "a block of %zu bytes: %s (mapped before %zu, after its free %zu)\n", c.bytes,
                   mapped ? "mapped" : "from the heap", before, after);
      ++wrong;
    }
  }
  std::_Exit(wrong == 0 ? 0 : 1);
}

TEST(HeapTrim, ABlockOfTheBoundOrMoreIsMappedAfterALargerOneWasFreed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(blocks_of_the_bound_or_more_are_mapped(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
