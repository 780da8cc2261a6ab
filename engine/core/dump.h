#pragma once
// Developer tensor dumps: when TRANSCRIBE_DUMP_DIR names an existing directory, families write
// chosen intermediate tensors as raw little-endian float32 (<name>.f32) with a JSON description
// (<name>.json). Dumping never fails a run; problems go to stderr as "transcribe-debug: ...".
// Process globals without locks: meant for single-session diagnostic runs.

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// Reads TRANSCRIBE_DUMP_DIR once per process; true when dumping is active.
bool dump_init();
bool dump_enabled();
void dump_push_scope(const char* prefix);
void dump_pop_scope();
// Marks the tensor (and what it views) as a graph output so it stays readable; returns it.
ggml_tensor* dump_mark_output(ggml_tensor* tensor);
void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage);
void dump_host_f32(const char* name, const float* data, int64_t n_elem, const int64_t* shape,
                   int n_dims, const char* stage);
// A host array of `rows` x `cols` floats (shape [rows, cols]); nothing unless dumping is on.
void dump_rows(const char* name, const float* data, int64_t rows, int64_t cols, const char* stage);
// Hooks for optional extra dumps that are never enabled.
int dump_stub_zero();
const char* dump_stub_null();

namespace internal {
// Test hook: configures dumping as dump_init would for this directory (null or empty: off).
void dump_configure(const char* dir);
}  // namespace internal

}  // namespace transcribe
