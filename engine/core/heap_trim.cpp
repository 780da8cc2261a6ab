#include "engine/core/heap_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace transcribe {

void trim_freed_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace transcribe
