#pragma once
// Where a session's compute contexts keep their tensor metadata. A graph's node count grows with
// its input (attention scores made a block of queries at a time, a subsampling made in pieces,
// windows of audio), so no fixed context fits every input: one of a few megabytes outgrew ggml's
// pool on a long recording and ggml ended the process. The pool is address space reserved once
// per session and filled from its start by each context in turn; the system commits only the
// pages a graph's metadata touches, so a long input gets the room it needs and a short one costs
// what it did.

#include <cstddef>

#include <ggml.h>

namespace transcribe {

// Address space a session reserves for its compute contexts' metadata. Nothing of it is memory
// until written; at about 400 bytes a tensor it holds the graph of any input the compute could
// finish.
inline constexpr size_t kComputePoolBytes = size_t{8} << 30;

// Bytes of the pool a finished run keeps committed, so a run of short graphs does not fault its
// pages in again each time.
inline constexpr size_t kComputePoolKeptBytes = size_t{16} << 20;

class ComputePool {
 public:
  ComputePool() = default;
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  // A metadata-only context over the whole pool, which is reserved on first use; the previous
  // context made here must have been freed. Where the system refuses the reservation (a strict
  // overcommit policy, a limit on address space) it is a context of its own of `fallback_bytes`,
  // as big as it can ever be. Null when neither can be made. The caller frees it with ggml_free.
  ggml_context* new_context(size_t fallback_bytes);

  // Hands back the pages past the first kComputePoolKeptBytes that the contexts made here
  // wrote; call once the last of them is freed.
  void release_pages();

  // The reserved bytes (0 before the first context, or when the system refused them).
  size_t reserved() const { return size_; }

 private:
  void* base_ = nullptr;
  size_t size_ = 0;
  bool refused_ = false;  // the system refused the reservation once; not asked again
};

}  // namespace transcribe
