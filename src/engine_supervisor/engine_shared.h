#pragma once
// The record a supervisor shares with the threads that use it, and the GPU-unavailable mark.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_supervisor/protocol.h"

namespace velto::engine_supervisor {

inline constexpr std::string_view kSupervisorTarget = "nodra_app_lib::engine_supervisor::supervisor";

struct WorkerControl;

// The exchange waiting for a worker right now, which a cancel may kill.
struct InFlightOp {
  const char* op = "";
  std::shared_ptr<WorkerControl> control;
};

struct EngineShared {
  std::mutex loaded_info_mu;
  std::optional<LoadedInfo> loaded_info;  // guarded by loaded_info_mu
  // Held by a compute-device listing for its whole run.
  std::mutex listing_lock;
  std::mutex device_cache_mu;
  std::optional<std::vector<DeviceInfo>> device_cache;  // guarded by device_cache_mu
  std::atomic<uint64_t> cancel_epoch{0};
  std::mutex in_flight_mu;
  std::optional<InFlightOp> in_flight;  // guarded by in_flight_mu
  std::atomic<uint64_t> unload_generation{0};
  std::atomic<uint64_t> next_stream_id{0};
  std::atomic<bool> gpu_unavailable{false};

  std::optional<LoadedInfo> loaded() {
    std::lock_guard lock(loaded_info_mu);
    return loaded_info;
  }
  std::optional<std::vector<DeviceInfo>> devices() {
    std::lock_guard lock(device_cache_mu);
    return device_cache;
  }
};

// Sets the mark; only the change from clear to set logs "Transcription GPU marked unavailable: {}".
void mark_gpu_unavailable(std::atomic<bool>& flag, const std::string& reason);
// Clears the mark; only the change from set to clear logs
// "Transcription GPU no longer marked unavailable: {}". Any thread may call it.
void clear_gpu_unavailable(std::atomic<bool>& flag, const std::string& reason);

}  // namespace velto::engine_supervisor
