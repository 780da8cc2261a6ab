// Large blocks stay mapped apart from the heap after a larger mapped block was freed: glibc's
// default moves its bound up to that block's size, and a run's buffers of a few MiB then came
// from the heap, where what the next run did not take again stayed resident.

#include "engine/core/heap_trim.h"

#include <gtest/gtest.h>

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

TEST(HeapTrim, ABlockOfTheBoundOrMoreIsMappedAfterALargerOneWasFreed) {
  transcribe::keep_large_blocks_mapped();
  // Freeing a mapped 24 MiB block is what raised glibc's bound to 24 MiB.
  void* large = std::malloc(size_t{24} << 20);
  ASSERT_NE(large, nullptr);
  std::memset(large, 1, 4096);
  g_kept = large;
  std::free(large);
  struct Case {
    size_t bytes;
    bool mapped;
  };
  for (const Case c : {Case{transcribe::kMappedBlockBytes, true}, Case{size_t{4} << 20, true},
                       Case{transcribe::kMappedBlockBytes / 4, false}}) {
    SCOPED_TRACE(c.bytes);
    const size_t before = mapped_bytes();
    void* block = std::malloc(c.bytes);
    ASSERT_NE(block, nullptr);
    std::memset(block, 2, 4096);
    g_kept = block;
    EXPECT_EQ(mapped_bytes() >= before + c.bytes, c.mapped);
    std::free(block);
    EXPECT_EQ(mapped_bytes(), before);
  }
}
#endif

}  // namespace
