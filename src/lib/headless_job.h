#pragma once
// The headless job: lists the compute devices and the models and transcribes one WAV file, as
// the command line asks, writing results to one stream and errors to another. What it needs of
// the application's managers sits behind HeadlessServices, so its rules (order, repeats, reloads,
// timings) are tested without a model.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "audio_toolkit/audio/utils/sample_source.h"
#include "engine_supervisor/protocol.h"
#include "lib/cli.h"
#include "managers/model/model_info.h"
#include "utils/result.h"

namespace velto::headless {

// Exit statuses of a headless run.
inline constexpr int kSuccess = 0;
inline constexpr int kFailure = 1;       // a listing, an encoding, a load or a transcription failed
inline constexpr int kUnusableInput = 2;  // the WAV file cannot be used, or no model was chosen

// The fixed text printed when the device listing fails; the reason is in the log.
inline constexpr const char* kDevicesUnavailable = "compute devices could not be listed (see the log for why)";

// What the job uses of the running application. Called from the job's thread only.
class HeadlessServices {
 public:
  virtual ~HeadlessServices() = default;
  // The speech engine's compute devices in registry order; none when they cannot be listed.
  virtual std::optional<std::vector<engine_supervisor::DeviceInfo>> list_compute_devices() = 0;
  // Every model, in recommended order.
  virtual std::vector<models::ModelInfo> available_models() = 0;
  // The `selected_model` setting.
  virtual std::string selected_model() = 0;
  virtual Status load_model(const std::string& id, std::optional<uint64_t> device_index) = 0;
  // Whether a model is loaded, in the worker or in process.
  virtual bool model_loaded() = 0;
  // The back end the worker bound its model to, "onnx" for an in-process model, none without one.
  virtual std::optional<std::string> bound_backend() = 0;
  // The dictation's batch transcription of 16 kHz mono samples, read from `samples` as it goes;
  // a failed read ends it with the source's error (kept by the source).
  virtual Result<std::string> transcribe(audio::SampleSource& samples) = 0;
};

struct JobStreams {
  std::ostream& out;  // results only
  std::ostream& err;  // errors only
  // The monotonic clock that times loads and runs.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Serves, in this order, the device listing, the model listing and the transcription that `args`
// asks for; every listing asked for is served. Returns the exit status; the first failure ends
// the job. Leaves the model loaded: the caller unloads it.
int run_headless_cli(HeadlessServices& services, const cli::CliArgs& args, JobStreams& io);

// The listings as printed (each line ends with a newline).
std::string device_listing(const std::vector<engine_supervisor::DeviceInfo>& devices);
std::string model_listing(const std::vector<models::ModelInfo>& models);
// The indented JSON array of the model records, or the encoder's error.
Result<std::string> model_listing_json(const std::vector<models::ModelInfo>& models);

}  // namespace velto::headless
