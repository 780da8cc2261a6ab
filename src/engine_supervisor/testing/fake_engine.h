#pragma once
// A scripted stand-in for the speech engine, for tests of the worker and its supervisor.
//
// Behaviour flags (comma separated, from FAKE_ENGINE): gpu (a GPU device exists and models load
// on it unless the worker is CPU-only), crash_run, crash_run_gpu, hang_run, hang_run_cpu,
// crash_load_gpu, hang_load, crash_feed, slow_feed, backend_fail, slow_run (half a second per run),
// stream_busy (stream begin refused), language_of_length (a run without a requested language
// names the one of its length in whole seconds: "", "auto", "de" or "fr" for 0, 1, 2 or 3 modulo 4),
// checksum (the text "cpu:<samples>" ends in ":<FNV-1a of the samples' bytes>", 8 hex digits),
// runaway_text (a run's text is a megabyte of "a", as a model whose piece is a megabyte spells).

#include <set>
#include <string>

#include "engine_supervisor/engine_api.h"

namespace velto::engine_supervisor::testing {

class FakeEngine : public EngineApi {
 public:
  explicit FakeEngine(std::set<std::string> flags) : flags_(std::move(flags)) {}

  void install_log_bridge() override {}
  BindingStatus init_backends_default() override;
  BindingStatus init_backends_with(const std::optional<std::string>& module_dir, uint32_t allowed_mask) override;
  uint32_t allowed_backends() override { return cpu_only_ ? 0x1u : 0x7u; }
  std::vector<EngineDevice> list_devices() override;
  BindingResult<std::shared_ptr<EngineModelApi>> load_model(const std::string& path, int32_t backend_request,
                                                            const EngineDevice* device) override;
  BindingResult<std::unique_ptr<EngineSessionApi>> session_init(const std::shared_ptr<EngineModelApi>& model) override;

  bool has(const std::string& flag) const { return flags_.count(flag) != 0; }
  bool cpu_only() const { return cpu_only_; }

 private:
  std::set<std::string> flags_;
  bool cpu_only_ = false;
};

// Splits "a,b,c" into flags.
std::set<std::string> parse_flags(const char* text);

}  // namespace velto::engine_supervisor::testing
