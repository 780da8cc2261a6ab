#pragma once
// A cache of hundreds of megabytes freed back to the C library stays in the process: where the
// allocator took it from the heap (a heap that earlier work left with holes large enough), its
// pages stay resident until the heap is trimmed, and a long clip's decoder then ran beside the
// encoder cache it no longer had.

#include <cstddef>

namespace transcribe {

// Buffers from this size up hand their pages back when freed.
inline constexpr size_t kTrimAfterFreeingBytes = size_t{64} << 20;

// Hands the heap's free pages back to the system where the C library can (glibc's malloc_trim);
// elsewhere nothing.
void trim_freed_heap();

}  // namespace transcribe
