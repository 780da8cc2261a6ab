#pragma once
// The narrow C++ face of the speech engine that the worker loop drives. The real implementation
// binds the engine's flat C interface; tests use a scripted fake. Every call happens on the
// worker's main loop thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine_supervisor/binding_error.h"
#include "engine_supervisor/protocol.h"

namespace velto::engine_supervisor {

// One compute device as the engine describes it.
struct EngineDevice {
  std::optional<uint64_t> index;  // position in the engine's device list
  std::string name, description, kind;
  std::optional<std::string> device_id;
  uint64_t memory_total = 0, memory_free = 0;
  void* handle = nullptr;  // the engine's device handle
  DeviceType device_type = DeviceType::Unknown;
};

// An open streaming pass. Dropping it resets the engine session's stream.
class EngineStreamApi {
 public:
  virtual ~EngineStreamApi() = default;
  virtual BindingResult<StreamUpdate> feed(std::span<const float> samples) = 0;
  virtual BindingResult<StreamUpdate> finalize() = 0;
  virtual void reset() = 0;
  virtual StreamText text() = 0;
  // The language of the session's last result; nothing when the engine reports none.
  virtual std::optional<std::string> detected_language() = 0;
};

class EngineSessionApi {
 public:
  virtual ~EngineSessionApi() = default;
  virtual BindingResult<Transcript> run(std::span<const float> samples, const RunOptions& options) = 0;
  virtual BindingResult<std::unique_ptr<EngineStreamApi>> stream_begin(const RunOptions& run,
                                                                       const StreamOptions& stream) = 0;
};

class EngineModelApi {
 public:
  virtual ~EngineModelApi() = default;
  virtual std::string arch() = 0;
  virtual std::string variant() = 0;
  virtual std::string backend() = 0;
  // The device the model runs on (without index), or an error when none is resolved.
  virtual BindingResult<EngineDevice> device_info() = 0;
  virtual Capabilities capabilities() = 0;
  // Engine feature n; feature 0 is the initial prompt.
  virtual bool supports(int32_t feature) = 0;
};

// A loaded model with its one session; the session keeps the model alive.
struct EngineLoaded {
  std::shared_ptr<EngineModelApi> model;
  std::unique_ptr<EngineSessionApi> session;
};

class EngineApi {
 public:
  virtual ~EngineApi() = default;
  // Routes the engine's log lines into the process's log facade.
  virtual void install_log_bridge() = 0;
  virtual BindingStatus init_backends_default() = 0;
  virtual BindingStatus init_backends_with(const std::optional<std::string>& module_dir, uint32_t allowed_mask) = 0;
  virtual uint32_t allowed_backends() = 0;
  virtual std::vector<EngineDevice> list_devices() = 0;
  // backend_request uses the engine's numbering (0 auto, 1 cpu, 2 metal, 3 vulkan, 4 cpu with
  // accelerator, 5 cuda, 6 rocm); device null lets the engine choose.
  virtual BindingResult<std::shared_ptr<EngineModelApi>> load_model(const std::string& path, int32_t backend_request,
                                                                    const EngineDevice* device) = 0;
  virtual BindingResult<std::unique_ptr<EngineSessionApi>> session_init(
      const std::shared_ptr<EngineModelApi>& model) = 0;
};

}  // namespace velto::engine_supervisor
