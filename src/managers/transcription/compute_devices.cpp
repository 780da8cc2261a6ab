/*
 * Turns the engine's device list into accelerator options and a log line. Both start from the same
 * listing call, which is also told whether the GPU is currently flagged as unavailable.
 */
#include "logging/log.h"
#include "managers/transcription/transcription_manager.h"

namespace velto::transcription {

namespace es = engine_supervisor;

AvailableAccelerators accelerators_from(const std::vector<es::DeviceInfo>& devices) {
  AvailableAccelerators out;
  for (const auto& d : devices) {
    // Integrated GPUs count as GPUs here; other device types, such as the CPU, are left out.
    if (d.device_type != es::DeviceType::Gpu && d.device_type != es::DeviceType::Igpu) continue;
    // An empty description falls back to the device name. The shift divides by 1048576, so
    // 8589934592 becomes 8192.
    out.gpu_devices.push_back({d.key, d.description.empty() ? d.name : d.description, d.memory_total >> 20});
  }
  return out;
}

Expected<std::vector<es::DeviceInfo>, std::string> list_compute_devices(const TranscriptionManager& manager) {
  const auto& engine = manager.engine_handle();
  return es::list_compute_devices(engine, engine.shared->gpu_unavailable.load());
}

void log_compute_devices(const TranscriptionManager& manager) {
  auto devices = list_compute_devices(manager);
  if (!devices) {
    log::warn(kLogTarget, "sonvex compute devices are unavailable: {}",
              "compute devices could not be listed (see the log for why)");
    return;
  }
  std::string joined;
  for (size_t i = 0; i < devices->size(); ++i)
    joined += fmt::format("{}{} ({})", i ? ", " : "", (*devices)[i].name, (*devices)[i].kind);
  log::info(kLogTarget, "sonvex initialized with {} compute device(s): [{}]", devices->size(), joined);
}

AvailableAccelerators compute_device_options(const TranscriptionManager& manager) {
  auto devices = list_compute_devices(manager);
  // The error is dropped: a caller sees the same empty GPU list as on a machine without one.
  if (!devices) return AvailableAccelerators{};
  return accelerators_from(devices.value());
}

}  // namespace velto::transcription
