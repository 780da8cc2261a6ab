#pragma once
// Doubles for the transcription manager's neighbours, shared by the manager's and the dictation
// pipeline's tests: a model catalogue, an in-process engine, and a supervisor whose worker is the
// scripted fake engine run as a real child process.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "managers/transcription/transcription_manager.h"

namespace velto::transcription::testing {

class FakeCatalog : public ModelCatalog {
 public:
  void add(ModelRecord record, std::filesystem::path path) {
    std::lock_guard lock(mu_);
    paths_[record.id] = std::move(path);
    records_[record.id] = std::move(record);
  }
  std::optional<ModelRecord> get_model_info(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }
  Result<std::filesystem::path> get_model_path(const std::string& id) override {
    std::lock_guard lock(mu_);
    if (!records_.count(id)) return make_error("Model not found: " + id);
    if (!records_[id].is_downloaded) return make_error("Model not available: " + id);
    return paths_[id];
  }
  void record_engine_capabilities(const std::string& id, bool streaming, bool, bool,
                                  const std::vector<std::string>&) override {
    std::lock_guard lock(mu_);
    (void)id;
    (void)streaming;
    ++capability_records;
  }
  int capability_records = 0;

 private:
  std::mutex mu_;
  std::map<std::string, ModelRecord> records_;
  std::map<std::string, std::filesystem::path> paths_;
};

// The FNV-1a of the samples' bytes, as 8 hex digits: what the fake engines answer with their
// checksum flag.
inline std::string samples_checksum(std::span<const float> samples) {
  uint32_t hash = 2166136261u;
  for (const float x : samples) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&x);
    for (size_t i = 0; i < sizeof x; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", hash);
  return hex;
}

// Answers "onnx:<samples>" after `delay` (with `checksum`, then ":<FNV-1a of the samples' bytes>"
// as the fake worker's checksum flag gives it); notes runs that overlapped (it does not serialise
// them itself).
class FakeInProcessEngine : public InProcessEngine {
 public:
  explicit FakeInProcessEngine(EngineType family, std::chrono::milliseconds delay = {}) : family_(family), delay_(delay) {}
  EngineType family() const override { return family_; }
  Result<std::string> run(std::span<const float> samples, const InProcessRequest& request) override {
    if (running_.exchange(true)) overlapped = true;
    std::this_thread::sleep_for(delay_);
    if (on_run) on_run();
    last_request = request;
    running_ = false;
    ++runs;
    std::string text = "onnx:" + std::to_string(samples.size());
    if (checksum) text += ":" + samples_checksum(samples);
    return text;
  }
  bool checksum = false;  // set before the runs
  // Runs inside every run (a test holds a run there); set it before the first run.
  std::function<void()> on_run;
  std::atomic<int> runs{0};
  std::atomic<bool> overlapped{false};
  InProcessRequest last_request;

 private:
  EngineType family_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> running_{false};
};

// A supervisor over the fake worker executable with the given engine flags and short waits.
engine_supervisor::EngineHandle spawn_fake_supervisor(const std::string& engine_flags);

}  // namespace velto::transcription::testing
