#pragma once
// A model manager over a fresh data folder and Hugging Face home, with a loopback hub.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>

#include "managers/model/download/download_flow.h"
#include "managers/model/model_manager.h"
#include "managers/model/testing/hub_server.h"
#include "support/temp_dir.h"

namespace velto::models::testing {

// Records events with the time they arrived.
class TimedEmitter final : public shell::EventEmitter {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    std::chrono::steady_clock::time_point at;
  };
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({event, payload, std::chrono::steady_clock::now()});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
  }
  std::vector<Event> named(const std::string& name) const {
    std::vector<Event> out;
    for (const auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

class DownloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loopback hub is reached directly, whatever proxy the machine is configured with.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    setenv("HF_HOME", (tmp.path() / "hf").c_str(), 1);
    setenv("HF_ENDPOINT", hub.base_url().c_str(), 1);
    ModelManagerContext ctx;
    ctx.resolve_app_data_dir = [this]() -> Result<std::filesystem::path> { return tmp.path() / "data"; };
    ctx.emitter = emitter;
    auto made = ModelManager::create(ctx);
    ASSERT_TRUE(made.ok()) << made.error();
    manager = *made;
    // Generous limits so that a loaded machine never looks stalled; the tests about stalls set
    // short ones themselves (short_stalls()).
    options.timings.chunk_timeout = std::chrono::seconds(5);
    options.timings.response_timeout = std::chrono::seconds(5);
    options.timings.watchdog_interval = std::chrono::milliseconds(40);
    options.timings.stall_limit = std::chrono::seconds(5);
    options.timings.grace = std::chrono::seconds(2);
    options.timings.retry_unit = std::chrono::milliseconds(5);
    options.timings.lock_retries = 2;
    options.timings.lock_retry_delay = std::chrono::milliseconds(10);
    options.timings.range_size = 64 * 1024;
    emitter->clear();
  }

  void short_stalls() {
    options.timings.chunk_timeout = std::chrono::milliseconds(300);
    options.timings.stall_limit = std::chrono::milliseconds(300);
    options.timings.grace = std::chrono::milliseconds(300);
  }

  // Puts a record in the registry.
  void add_model(ModelInfo m) {
    std::lock_guard lock(manager->registry()->mu);
    std::string id = m.id;
    manager->registry()->models[id] = std::move(m);
  }

  static std::string payload_bytes(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
      x = x * 1664525u + 1013904223u;
      c = char(x >> 24);
    }
    return s;
  }

  std::filesystem::path models_dir() const { return manager->models_dir(); }
  std::filesystem::path hf_hub() const { return tmp.path() / "hf" / "hub"; }

  velto::testing_support::TempDir tmp;
  HubServer hub;
  std::shared_ptr<TimedEmitter> emitter = std::make_shared<TimedEmitter>();
  std::shared_ptr<ModelManager> manager;
  DownloadOptions options;
};

}  // namespace velto::models::testing
