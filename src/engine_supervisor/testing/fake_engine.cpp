/*
 * Imitates a speech engine without any model: results are computed from the number of samples, and
 * flags make chosen calls crash, hang, sleep or fail. Backend initialization comes first, because
 * it settles whether the worker is CPU-only, and both the device list and load_model depend on
 * that. load_model then fixes the device, session_init passes it on to the session, and the
 * session runs batches or opens streams. Sessions and streams hold a reference to the engine and
 * look up its flags on each call, so the engine must outlive them.
 */
#include "engine_supervisor/testing/fake_engine.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace velto::engine_supervisor::testing {
namespace {

// Never returns, so the request stays unanswered until the process is ended from outside. Sleeping
// in a loop keeps the wait from using up a processor.
[[noreturn]] void hang() {
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Ends the process by SIGABRT, which the supervisor reports as signal 6. The message is flushed
// first because abort need not write out buffered output.
[[noreturn]] void crash(const char* what) {
  fmt::print(stderr, "fake engine: fatal error in {}\n", what);
  std::fflush(stderr);
  std::abort();
}

// Keeps a running sample count instead of audio; the times and the text are both derived from it.
class FakeStream : public EngineStreamApi {
 public:
  explicit FakeStream(const FakeEngine& engine) : engine_(engine) {}
  BindingResult<StreamUpdate> feed(std::span<const float> samples) override {
    if (engine_.has("crash_feed")) crash("feed");
    if (engine_.has("slow_feed")) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    total_ += samples.size();
    StreamUpdate u;
    u.result_changed = true;
    u.revision = ++revision_;
    // Sixteen samples make a millisecond, and the division drops the rest: feeds of 3200 and 1600
    // samples report 200 and then 300, while 15 samples alone would report 0.
    u.input_received_ms = static_cast<int64_t>(total_ / 16);
    u.buffered_ms = static_cast<int64_t>(total_ / 16);
    u.tentative_changed = true;
    return u;
  }
  BindingResult<StreamUpdate> finalize() override {
    StreamUpdate u;
    u.result_changed = true;
    u.is_final = true;
    u.revision = ++revision_;
    u.input_received_ms = static_cast<int64_t>(total_ / 16);
    u.audio_committed_ms = u.input_received_ms;
    u.committed_changed = true;
    // From here on text() returns the words as committed instead of tentative.
    final_ = true;
    return u;
  }
  void reset() override { total_ = 0; }
  StreamText text() override {
    std::string heard = fmt::format("heard {}", total_);
    return final_ ? StreamText{heard, heard, ""} : StreamText{heard, "", heard};
  }
  std::optional<std::string> detected_language() override { return std::string("en"); }

 private:
  const FakeEngine& engine_;
  uint64_t total_ = 0;
  int32_t revision_ = 0;
  bool final_ = false;
};

class FakeModel : public EngineModelApi {
 public:
  FakeModel(std::string path, bool on_gpu) : path_(std::move(path)), on_gpu_(on_gpu) {}
  std::string arch() override { return "fake"; }
  std::string variant() override { return path_; }
  // session_init compares this string with "CPU" to find the device, so the two must change
  // together.
  std::string backend() override { return on_gpu_ ? "Vulkan" : "CPU"; }
  BindingResult<EngineDevice> device_info() override {
    EngineDevice d;
    d.name = on_gpu_ ? "Vulkan0" : "CPU";
    d.description = on_gpu_ ? "Fake GPU" : "";
    d.kind = on_gpu_ ? "vulkan" : "cpu";
    d.device_type = on_gpu_ ? DeviceType::Gpu : DeviceType::Cpu;
    return d;
  }
  Capabilities capabilities() override {
    Capabilities c;
    c.native_sample_rate = 16000;
    c.languages = {"en", "de"};
    c.max_timestamp_kind = TimestampKind::Segment;
    c.supports_streaming = true;
    c.max_audio_ms = 600000;
    return c;
  }
  bool supports(int32_t feature) override { return feature == 0; }

 private:
  std::string path_;
  bool on_gpu_;
};

class FakeSession : public EngineSessionApi {
 public:
  FakeSession(const FakeEngine& engine, bool on_gpu) : engine_(engine), on_gpu_(on_gpu) {}
  // The flags are tested in order, crashes before hangs before the delay, so with several set the
  // first match decides. The language check follows the delay, so slow_run also delays a refusal.
  BindingResult<Transcript> run(std::span<const float> samples, const RunOptions& options) override {
    if (engine_.has("crash_run")) crash("run");
    if (engine_.has("crash_run_gpu") && on_gpu_) crash("run on the GPU");
    if (engine_.has("hang_run")) hang();
    if (engine_.has("hang_run_cpu") && !on_gpu_) hang();
    if (engine_.has("slow_run")) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (options.language && *options.language == "xx")
      return BindingError{BindingErrorKind::Unsupported, "run: unsupported language (status 10)", std::nullopt};
    Transcript t;
    t.text = fmt::format("{}:{}", on_gpu_ ? "gpu" : "cpu", samples.size());
    if (engine_.has("checksum")) {
      uint32_t hash = 2166136261u;  // FNV-1a over the samples' bytes
      for (const float x : samples) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&x);
        // Takes the bytes of each float in memory order. The 32-bit unsigned product wraps around,
        // as the hash needs.
        for (size_t i = 0; i < sizeof x; ++i) hash = (hash ^ bytes[i]) * 16777619u;
      }
      t.text += fmt::format(":{:08x}", hash);
    }
    // Replaces the text, checksum included, with 1,048,576 characters. It comes before the copies
    // below so that raw_text and the segment carry the same text.
    if (engine_.has("runaway_text")) t.text = std::string(size_t{1} << 20, 'a');
    t.raw_text = t.text;
    t.language = options.language.value_or("en");
    if (engine_.has("language_of_length") && !options.language) {
      static const char* const kByLength[] = {"", "auto", "de", "fr"};
      // 48,000 samples are 3 s and give "fr"; 64,000 are 4 s, wrap to index 0 and give the empty
      // string.
      t.language = kByLength[samples.size() / 16000 % 4];
    }
    t.timestamp_kind = TimestampKind::Segment;
    t.segments.push_back(Segment{0, static_cast<int64_t>(samples.size() / 16), 0, 0, 0, 0, t.text, 0});
    t.timings.encode_ms = 1.5f;
    return t;
  }
  BindingResult<std::unique_ptr<EngineStreamApi>> stream_begin(const RunOptions&, const StreamOptions&) override {
    if (engine_.has("stream_busy"))
      return BindingError{BindingErrorKind::ModelBusy, "a stream is already active on this model", std::nullopt};
    return std::unique_ptr<EngineStreamApi>(std::make_unique<FakeStream>(engine_));
  }

 private:
  const FakeEngine& engine_;
  bool on_gpu_;
};

}  // namespace

// A null pointer, as getenv returns for an unset variable, gives an empty set. Empty pieces are
// skipped and duplicates merge, so "gpu,,gpu," yields just "gpu".
std::set<std::string> parse_flags(const char* text) {
  std::set<std::string> out;
  if (!text) return out;
  std::string s(text);
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.insert(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

BindingStatus FakeEngine::init_backends_default() {
  if (has("backend_fail"))
    return BindingError{BindingErrorKind::Backend, "init_backends_default: backend error (status 8)", std::nullopt};
  return Unit{};
}

BindingStatus FakeEngine::init_backends_with(const std::optional<std::string>&, uint32_t allowed_mask) {
  // A mask of exactly 1 makes the worker CPU-only; a mask of 3 would not. It is stored before the
  // failure check, so it takes effect even when an error is returned.
  cpu_only_ = allowed_mask == 1;
  if (has("backend_fail"))
    return BindingError{BindingErrorKind::Backend, "init_backends_with: backend error (status 8)", std::nullopt};
  return Unit{};
}

std::vector<EngineDevice> FakeEngine::list_devices() {
  std::vector<EngineDevice> out;
  EngineDevice cpu;
  cpu.index = 0;
  cpu.name = "CPU";
  cpu.description = "Fake CPU";
  cpu.kind = "cpu";
  cpu.device_type = DeviceType::Cpu;
  cpu.memory_total = 1024;
  out.push_back(cpu);
  // The flag adds the accelerator along with the GPU. Each index equals the position in the list.
  if (has("gpu") && !cpu_only_) {
    EngineDevice gpu;
    gpu.index = 1;
    gpu.name = "Vulkan0";
    gpu.description = "Fake GPU";
    gpu.kind = "vulkan";
    gpu.device_id = "0000:01:00.0";
    gpu.device_type = DeviceType::Gpu;
    gpu.memory_total = 8192;
    out.push_back(gpu);
    EngineDevice accel;
    accel.index = 2;
    accel.name = "NPU";
    accel.description = "Fake accelerator";
    accel.kind = "accel";
    accel.device_type = DeviceType::Accel;
    out.push_back(accel);
  }
  return out;
}

BindingResult<std::shared_ptr<EngineModelApi>> FakeEngine::load_model(const std::string& path, int32_t backend_request,
                                                                      const EngineDevice* device) {
  if (access(path.c_str(), R_OK) != 0)
    return BindingError{BindingErrorKind::ModelNotFound, fmt::format("load {}: file not found (status 3)", path),
                        std::nullopt};
  // A null device means no preference. A GPU needs the flag, a worker that is not CPU-only, a
  // request other than 1, and no device of another type: choosing the accelerator therefore loads
  // on the CPU.
  bool on_gpu = has("gpu") && !cpu_only_ && backend_request != 1 &&
                (!device || device->device_type == DeviceType::Gpu);
  // Testing on_gpu as well lets the same flags succeed in a CPU-only worker, which the fallback
  // after a GPU crash relies on.
  if (has("crash_load_gpu") && on_gpu) crash("load on the GPU");
  if (has("hang_load")) hang();
  return std::shared_ptr<EngineModelApi>(std::make_shared<FakeModel>(path, on_gpu));
}

BindingResult<std::unique_ptr<EngineSessionApi>> FakeEngine::session_init(const std::shared_ptr<EngineModelApi>& model) {
  bool on_gpu = model->backend() != "CPU";
  return std::unique_ptr<EngineSessionApi>(std::make_unique<FakeSession>(*this, on_gpu));
}

}  // namespace velto::engine_supervisor::testing
