#pragma once
// The two settings the history reads and writes: the retention rule and the history limit.
// The application's settings store implements this interface; tests use the in-memory one.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace velto::history {

// Stored texts: "never", "preserve_limit", "days3", "weeks2", "months3".
enum class RetentionPeriod { Never, PreserveLimit, Days3, Weeks2, Months3 };

// Exact, case-sensitive match of a stored text.
std::optional<RetentionPeriod> parse_retention_period(std::string_view text);
std::string_view retention_period_name(RetentionPeriod period);
// Age in seconds beyond which unsaved entries go; none for the rules without an age.
std::optional<int64_t> retention_age_seconds(RetentionPeriod period);

class HistorySettings {
 public:
  virtual ~HistorySettings() = default;
  // Each read loads the current stored value.
  virtual RetentionPeriod recording_retention_period() = 0;
  virtual uint64_t history_limit() = 0;
  // Each write stores the whole settings record with the one field changed.
  virtual void set_recording_retention_period(RetentionPeriod period) = 0;
  virtual void set_history_limit(uint64_t limit) = 0;
};

// Settings held in memory, with the application's defaults.
class InMemoryHistorySettings final : public HistorySettings {
 public:
  InMemoryHistorySettings() = default;
  InMemoryHistorySettings(RetentionPeriod period, uint64_t limit) : period_(period), limit_(limit) {}
  RetentionPeriod recording_retention_period() override {
    std::lock_guard lock(mu_);
    return period_;
  }
  uint64_t history_limit() override {
    std::lock_guard lock(mu_);
    return limit_;
  }
  void set_recording_retention_period(RetentionPeriod period) override {
    std::lock_guard lock(mu_);
    period_ = period;
  }
  void set_history_limit(uint64_t limit) override {
    std::lock_guard lock(mu_);
    limit_ = limit;
  }

 private:
  std::mutex mu_;
  RetentionPeriod period_ = RetentionPeriod::PreserveLimit;  // guarded by mu_
  uint64_t limit_ = 5;                                       // guarded by mu_
};

}  // namespace velto::history
