// Where speech recognition computes: the engine's accelerator and GPU device and the ONNX
// pipelines' accelerator take effect at the next model load; the list of choices comes from
// the engine's compute devices.
#include "commands/app/settings_change.h"
#include "commands/bindings/model_types.h"
#include "commands/bindings/settings_types.h"
#include "commands/models/log_target.h"
#include "commands/models/model_commands.h"
#include "engine_supervisor/engine_shared.h"
#include "logging/log.h"

namespace velto::commands {
namespace {

// The next background load reloads the model; for the engine's choices the GPU gets another
// chance too.
void request_reload(AppContext& app, const char* gpu_reason) {
  // With no manager registered there is nothing loaded to mark, so the calling command still
  // succeeds with its setting stored.
  auto manager = app.state.try_get<transcription::TranscriptionManager>();
  if (!manager) return;
  manager->set_reload_pending();
  // A null reason leaves the GPU mark as it is, which is how the ONNX choice asks for a reload
  // only. Otherwise the reason ends up in the log line that announces the cleared mark.
  if (gpu_reason) engine_supervisor::clear_gpu_unavailable(manager->engine_handle().shared->gpu_unavailable, gpu_reason);
}

}  // namespace

Status register_accelerator_commands(CommandList& list) {
  std::vector<CommandDefinition> c;
  c.push_back(make_command(
      "change_transcribe_accelerator_setting", Mode::Sync, "",
      [](AppContext& app, settings::TranscribeAcceleratorSetting accelerator) -> Status {
        // Stored before the reload is requested, so the load that answers the request finds the
        // new choice.
        change_settings([&](settings::AppSettings& s) { s.transcribe_accelerator = accelerator; });
        request_reload(app, "the sonvex accelerator setting changed");
        return {};
      },
      arg<settings::TranscribeAcceleratorSetting>("accelerator")));
  c.push_back(make_command(
      "change_ort_accelerator_setting", Mode::Sync, "",
      [](AppContext& app, settings::OrtAcceleratorSetting accelerator) -> Status {
        change_settings([&](settings::AppSettings& s) { s.ort_accelerator = accelerator; });
        // The ONNX pipelines' choice says nothing about the engine's GPU, so no reason is passed
        // and an unavailable mark stays.
        request_reload(app, nullptr);
        return {};
      },
      arg<settings::OrtAcceleratorSetting>("accelerator")));
  c.push_back(make_command(
      "change_transcribe_gpu_device", Mode::Sync, "",
      [](AppContext& app, std::optional<std::string> device) -> Status {
        // An absent device is stored as an empty optional, which drops an earlier choice; a given
        // name is stored without checking that such a device exists.
        change_settings([&](settings::AppSettings& s) { s.transcribe_gpu_device = device; });
        request_reload(app, "the sonvex GPU device setting changed");
        return {};
      },
      arg<std::optional<std::string>>("device")));
  c.push_back(make_command(
      "get_available_accelerators", Mode::Async,
      doc_text({"Return which accelerators and GPU devices are available for this build.", "",
                "The first call is dominated by enumerating GPU devices through the speech engine's",
                "backends, which loads their libraries and probes the hardware. It runs on a",
                "worker thread so the web view stays responsive, beside the compute-device",
                "warm-up at start-up."}),
      [](AppContext& app) {
        // The manager is looked up here instead of being declared as a managed argument, so a
        // missing one gives a default-constructed answer and not the "state not managed" error.
        auto manager = app.state.try_get<transcription::TranscriptionManager>();
        if (!manager) return transcription::AvailableAccelerators{};
        try {
          // An exception from the enumeration is logged and answered like a missing manager, so
          // the caller gets a value in either case.
          return transcription::compute_device_options(*manager);
        } catch (const std::exception& e) {
          log::error(kModelsTarget, "get_available_accelerators panicked: {}", e.what());
          return transcription::AvailableAccelerators{};
        }
      }));
  // Registration stops at the first definition the list refuses and returns that error; the
  // definitions before it have already been moved into the list.
  for (auto& d : c)
    if (Status s = list.add(std::move(d)); !s.ok()) return s;
  return {};
}

}  // namespace velto::commands
