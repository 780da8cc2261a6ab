#pragma once
// The typed binding of the speech engine's flat interface: the only code that calls
// transcribe_*. It turns protocol options into engine records, engine results into protocol
// records, and every non-zero engine status into a BindingError.

#include <memory>
#include <optional>
#include <string>

#include "engine_supervisor/engine_api.h"

namespace velto::sonvex {

// The engine version this binding was written for.
inline constexpr const char* kBindingVersion = "0.3.1";

// The longest prefix of digits and dots, trailing dots removed ("0.3.1-rc2" gives "0.3.1").
std::string version_base(const std::string& version);
// Nothing when the engine's version has the binding's base; otherwise the mismatch text.
std::optional<std::string> check_version_text(const char* engine_version);

// The engine behind the worker, through its flat interface.
class SonvexEngine : public engine_supervisor::EngineApi {
 public:
  void install_log_bridge() override;
  engine_supervisor::BindingStatus init_backends_default() override;
  engine_supervisor::BindingStatus init_backends_with(const std::optional<std::string>& module_dir,
                                                      uint32_t allowed_mask) override;
  uint32_t allowed_backends() override;
  std::vector<engine_supervisor::EngineDevice> list_devices() override;
  engine_supervisor::BindingResult<std::shared_ptr<engine_supervisor::EngineModelApi>> load_model(
      const std::string& path, int32_t backend_request, const engine_supervisor::EngineDevice* device) override;
  engine_supervisor::BindingResult<std::unique_ptr<engine_supervisor::EngineSessionApi>> session_init(
      const std::shared_ptr<engine_supervisor::EngineModelApi>& model) override;
};

// Maps an engine log record onto the host log facade (target "sonvex").
void log_bridge(int32_t level, const char* text, void* user_data);

}  // namespace velto::sonvex
