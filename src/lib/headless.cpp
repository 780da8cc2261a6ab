/*
 * Runs one command-line job without the desktop: it builds the model and transcription managers,
 * hands them to run_headless_cli behind a small adapter, and returns the exit status. Setup
 * failures go to stderr and end with kFailure before any job starts. After the job, the model is
 * unloaded, the settings are saved and the streams are flushed, in that order.
 */
#include "lib/headless.h"

#include <cstdio>
#include <iostream>
#include <system_error>

#include "lib/data_dirs.h"
#include "lib/headless_job.h"
#include "logging/log.h"
#include "managers/model/app_context.h"
#include "managers/transcription/app_deps.h"
#include "managers/transcription/model_manager_catalog.h"
#include "settings/settings_store.h"

namespace velto::headless {
namespace {

constexpr const char* kTarget = "nodra_app_lib::headless";

// Adapts the two managers to the interface the job runs against, sharing ownership of both.
class ManagerServices final : public HeadlessServices {
 public:
  ManagerServices(std::shared_ptr<models::ModelManager> models,
                  std::shared_ptr<transcription::TranscriptionManager> transcription)
      : models_(std::move(models)), transcription_(std::move(transcription)) {}

  std::optional<std::vector<engine_supervisor::DeviceInfo>> list_compute_devices() override {
    auto devices = transcription::list_compute_devices(*transcription_);
    if (!devices) return std::nullopt;
    return std::move(*devices);
  }
  std::vector<models::ModelInfo> available_models() override { return models_->get_available_models(); }
  std::string selected_model() override { return settings::get_settings().selected_model; }
  Status load_model(const std::string& id, std::optional<uint64_t> device_index) override {
    return transcription_->load_model(id, device_index);
  }
  bool model_loaded() override { return transcription_->model_loaded(); }
  std::optional<std::string> bound_backend() override {
    // Loaded info wins. Without it, an in-process engine is reported as "onnx", and with neither
    // there is no backend to name.
    if (auto info = transcription_->get_loaded_info()) return info->backend;
    if (transcription_->has_in_process_engine()) return "onnx";
    return std::nullopt;
  }
  Result<std::string> transcribe(audio::SampleSource& samples) override { return transcription_->transcribe(samples); }

 private:
  std::shared_ptr<models::ModelManager> models_;
  std::shared_ptr<transcription::TranscriptionManager> transcription_;
};

// The C++ streams go first: when synchronised with stdio, their text passes into the C buffers,
// which fflush then empties.
void flush_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

int run_headless(const cli::CliArgs& args) {
  auto events = std::make_shared<shell::NullEmitter>();
  std::optional<std::filesystem::path> resources;
  // An empty path means no resource directory. It is kept as nullopt for the model manager and
  // turned back into an empty path for the voice gate.
  if (auto dir = app_resource_dir(); !dir.empty()) resources = dir;
  auto registry = models::create_app_model_manager(events, resources);
  if (!registry) {
    std::cerr << "Failed to initialize model manager: " << registry.error() << '\n';
    flush_streams();
    return kFailure;
  }
  std::shared_ptr<transcription::TranscriptionManager> manager;
  try {
    transcription::ManagerDeps deps = transcription::application_manager_deps(
        std::make_shared<transcription::ModelManagerCatalog>(*registry), events);
    // Set before create, which takes the deps by move.
    deps.voice_detector = transcription::file_voice_gate(resources.value_or(std::filesystem::path()));
    manager = transcription::TranscriptionManager::create(std::move(deps));
  } catch (const std::system_error& e) {
    std::cerr << "Failed to initialize transcription manager: " << e.what() << '\n';
    flush_streams();
    return kFailure;
  }
  transcription::log_compute_devices(*manager);

  ManagerServices services(*registry, manager);
  JobStreams io{std::cout, std::cerr};
  // The status is held until the cleanup below is done.
  const int status = run_headless_cli(services, args, io);
  // Whatever the outcome, the worker gives its model back before the process ends.
  manager->unload_model();
  // A failed save is logged but leaves the job's exit status unchanged.
  if (Status saved = settings::flush_settings(); !saved) log::error(kTarget, "Failed to save settings: {}", saved.error());
  flush_streams();
  return status;
}

}  // namespace velto::headless
