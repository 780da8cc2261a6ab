#include "engine/core/compute_pool.h"

#include <sys/mman.h>

namespace transcribe {
namespace {

// The smallest reservation worth making: below it the context of its own serves as well.
constexpr size_t kSmallestPoolBytes = size_t{64} << 20;

}  // namespace

ComputePool::~ComputePool() {
  if (base_ != nullptr) munmap(base_, size_);
}

ggml_context* ComputePool::new_context(size_t fallback_bytes) {
  if (base_ == nullptr && !refused_) {
    // A smaller reservation where the system will not give the whole one.
    for (size_t bytes = kComputePoolBytes; bytes >= kSmallestPoolBytes && base_ == nullptr; bytes /= 2) {
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) continue;
      base_ = p;
      size_ = bytes;
    }
    refused_ = base_ == nullptr;
  }
  if (base_ == nullptr || size_ < fallback_bytes) {
    return ggml_init({.mem_size = fallback_bytes, .mem_buffer = nullptr, .no_alloc = true});
  }
  return ggml_init({.mem_size = size_, .mem_buffer = base_, .no_alloc = true});
}

void ComputePool::release_pages() {
  if (base_ == nullptr || size_ <= kComputePoolKeptBytes) return;
  madvise(static_cast<char*>(base_) + kComputePoolKeptBytes, size_ - kComputePoolKeptBytes, MADV_DONTNEED);
}

}  // namespace transcribe
