#pragma once
// The two settings the model registry reads, and the one it writes. The application wires this
// to its settings store; tests use MemoryModelSettings.

#include <mutex>
#include <string>

namespace velto::models {

struct ModelSelection {
  std::string selected_model;  // empty: no model selected
  bool onboarding_completed = false;
};

class ModelSettings {
 public:
  virtual ~ModelSettings() = default;
  // A fresh read of the stored settings.
  virtual ModelSelection read() = 0;
  // Reads the whole record, changes `selected_model` and saves the record whole.
  virtual void write_selected_model(const std::string& id) = 0;
};

class MemoryModelSettings final : public ModelSettings {
 public:
  explicit MemoryModelSettings(ModelSelection initial = {}) : value_(std::move(initial)) {}
  ModelSelection read() override {
    std::lock_guard lock(mu_);
    return value_;
  }
  void write_selected_model(const std::string& id) override {
    std::lock_guard lock(mu_);
    value_.selected_model = id;
    ++writes_;
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  ModelSelection value_;  // guarded by mu_
  int writes_ = 0;        // guarded by mu_
};

}  // namespace velto::models
