#pragma once
// The history's two settings read from and written to the application's settings store, and
// the history manager as the application builds it at start-up.

#include <memory>

#include "managers/history/history_manager.h"
#include "managers/history/history_settings.h"
#include "platform/shell/event_emitter.h"

namespace velto::history {

// Every read loads the stored settings afresh; every write changes one field under the store's
// settings lock and saves the whole record.
class StoredHistorySettings final : public HistorySettings {
 public:
  RetentionPeriod recording_retention_period() override;
  uint64_t history_limit() override;
  void set_recording_retention_period(RetentionPeriod period) override;
  void set_history_limit(uint64_t limit) override;
};

// The manager over the application data folder, the stored settings, the system clock and
// time zone. The caller stops start-up with "Failed to initialize history manager" on error.
Result<std::shared_ptr<HistoryManager>> create_app_history_manager(std::shared_ptr<shell::EventEmitter> emitter);

}  // namespace velto::history
