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

// Blocks from this size up get a mapping of their own, unmapped when freed.
inline constexpr size_t kMappedBlockBytes = size_t{1} << 20;

// Keeps every block of kMappedBlockBytes or more that the heap's free room cannot hold apart from
// the heap, from the first call on (glibc; elsewhere nothing). glibc by default raises that bound
// to the size of each mapped block freed, up to 32 MiB: a run's buffers of a few MiB then came
// from the heap, and what the next run did not take again stayed resident. A 3-minute Voxtral
// Mini run on every core held 119 MiB more in its second run, and its first run peaked 89 MiB
// higher, than with the bound kept.
void keep_large_blocks_mapped();

}  // namespace transcribe
