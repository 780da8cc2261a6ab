#pragma once
// Compute back ends and devices: the allowed-backend mask, device listing and classification,
// choosing a model's back ends, and teardown that never lets a failure escape.

#include <cstdint>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "engine/include/transcribe.h"

struct transcribe_session;

namespace transcribe {

enum DeviceKind : int32_t {
  kKindUnknown = 0,
  kKindCpu = 1,
  kKindMetal = 2,
  kKindVulkan = 3,
  kKindCuda = 4,
  kKindRocm = 5,
  kKindSycl = 6,
  kKindAccel = 7,
  kKindGpu = 8,  // a GPU of no known family; also "any GPU" when searching
};

const char* device_kind_name(int32_t kind);
// From the device type and the name of its registry entry.
int32_t classify_device(enum ggml_backend_dev_type type, const char* reg_name);
int32_t device_kind(ggml_backend_dev_t dev);

// TRANSCRIBE_BACKENDS parsing (exposed for tests): the allowed bits, and the unknown-name
// message when some name was not recognised (empty otherwise).
uint32_t parse_backend_mask(const char* value, std::string* warning);
// Bit of a registry short name ("cpu", "metal", ..., anything else: other).
uint32_t backend_name_bit(const char* name);
// The registration filter: true when a back end of that short name may register. The first
// call fixes the allowed-backend mask for the process.
bool backend_registration_allowed(const char* name);

// Registered devices that passed the filter (the engine's view of the registry).
std::vector<ggml_backend_dev_t> registered_devices();
bool device_is_registered(ggml_backend_dev_t dev);

// Loads back-end modules from a directory once per canonical path (internal).
transcribe_status transcribe_init_backends(const char* directory);

// The back ends a model computes with. Owns them: release() (or destruction) frees them with
// the contained teardown.
struct BackendSelection {
  BackendSelection() = default;
  ~BackendSelection() { release(); }
  BackendSelection(const BackendSelection&) = delete;
  BackendSelection& operator=(const BackendSelection&) = delete;
  BackendSelection(BackendSelection&& other) noexcept;
  BackendSelection& operator=(BackendSelection&& other) noexcept;
  void release();

  int32_t request = 0;
  ggml_backend_t primary = nullptr;
  int32_t primary_kind = kKindUnknown;
  // Scheduling order: primary first (unless it is the CPU), accelerators, the CPU last.
  std::vector<ggml_backend_t> backends;
};

// Chooses and initialises a model's back ends for a request (0..6) or an explicit device.
transcribe_status select_compute_backend(int32_t request, ggml_backend_dev_t device,
                                         const char* label, BackendSelection* out);

// A session's own instances of the devices in a model's selection, in the same scheduling
// order. A back end instance carries the state of the computation it runs (thread count, work
// buffer), so sessions that compute at the same time must not share one; the weights stay in the
// model's buffers, which every instance of the same device reads. Fills `out` (released first) and
// returns 0, or a back-end error after "<label>: failed to initialize device <name> for a
// session" (nothing kept).
transcribe_status session_backends(const BackendSelection& model, const char* label, BackendSelection* out);

// Flash-attention switches: TRANSCRIBE_NO_FLASH clears both, TRANSCRIBE_FORCE_FLASH sets both
// (and wins).
void apply_flash_attn_env(bool* flag_a, bool* flag_b);
// A computation's thread count: n when 0 < n, up to the processors this process may run on
// (taskset, a cpuset); otherwise the cores free now (choose_thread_count in thread_count.h), fewer
// on a thread that holds a DecodeLoop.
int32_t resolve_thread_count(int32_t n);

void safe_backend_free(ggml_backend_t backend);
void safe_backend_buffer_free(ggml_backend_buffer_t buffer);
void safe_sched_free(ggml_backend_sched_t sched);
// Frees a session's per-run scheduler and compute context and clears both.
void free_run_resources(transcribe_session* session);

// Runs the one-time default initialisation.
void ensure_default_backends();

}  // namespace transcribe
