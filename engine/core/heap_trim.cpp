/*
 * Wraps two glibc allocator controls, a trim on demand and an mmap threshold set once per process;
 * elsewhere both do nothing.
 */
#include "engine/core/heap_trim.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace transcribe {

void trim_freed_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void keep_large_blocks_mapped() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes)); });
#endif
}

}  // namespace transcribe
