#pragma once
// Memory read over and over in long streams (a model's weights, a decoder's cache) asks the
// kernel for 2 MiB pages where it hands them out on request (transparent huge pages in "madvise"
// mode, Debian's default). On 4 KiB pages a stream crosses a page every 4 KiB, where the
// processor's prefetchers stop and its address cache misses: one core read 19 GB/s on them and
// 26-30 on 2 MiB pages, eight cores 57-68 against 82.

#include <cstddef>

#include <ggml-backend.h>

namespace transcribe {

// Asks for 2 MiB pages over the whole 2 MiB spans inside [base, base + bytes); best effort (a
// kernel without them, or a span already in use, changes nothing). Pages already touched keep
// their size until the kernel gathers them, so this is for memory not yet written.
void advise_huge_pages(void* base, size_t bytes);

// The same over a buffer in host memory; other buffers are left alone.
void advise_huge_pages(ggml_backend_buffer_t buffer);

}  // namespace transcribe
