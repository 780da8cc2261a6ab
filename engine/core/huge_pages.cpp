/*
 * Shrinks a range to its whole 2 MiB spans and advises the kernel on those; host buffers take the
 * same path.
 */
#include "engine/core/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace transcribe {

void advise_huge_pages(void* base, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(base);
  // Passing these checks also keeps the round-up below from overflowing: begin + kHuge - 1 stays
  // under begin + bytes.
  if (base == nullptr || bytes < kHuge || begin > UINTPTR_MAX - bytes) return;
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1), last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)base, (void)bytes;
#endif
}

void advise_huge_pages(ggml_backend_buffer_t buffer) {
  if (buffer == nullptr || !ggml_backend_buffer_is_host(buffer)) return;
  advise_huge_pages(ggml_backend_buffer_get_base(buffer), ggml_backend_buffer_get_size(buffer));
}

}  // namespace transcribe
