/*
 * Translates retention periods between the history's own enum and the one in the settings record,
 * and carries the two history settings to and from the store. Reads fetch the settings and convert
 * on the way out. Writes hand update_settings a one-field change, and an error ends in the log
 * because the setters return nothing. The factory at the end gives a HistoryManager this adapter
 * and the caller's emitter.
 */
#include "managers/history/stored_history_settings.h"

#include "logging/log.h"
#include "settings/settings_store.h"

namespace velto::history {

namespace {

using StoredPeriod = settings::RecordingRetentionPeriod;

// The switch has no default label, so a compiler with switch warnings can report an enumerator
// that has no case here.
RetentionPeriod from_stored(StoredPeriod p) {
  switch (p) {
    case StoredPeriod::Never:
      return RetentionPeriod::Never;
    case StoredPeriod::PreserveLimit:
      return RetentionPeriod::PreserveLimit;
    case StoredPeriod::Days3:
      return RetentionPeriod::Days3;
    case StoredPeriod::Weeks2:
      return RetentionPeriod::Weeks2;
    case StoredPeriod::Months3:
      return RetentionPeriod::Months3;
  }
  // Reached only by a value with no case above, which then reads as PreserveLimit.
  return RetentionPeriod::PreserveLimit;
}

// Must pair the same names as from_stored, or a period would read back as a different one after
// being set.
StoredPeriod to_stored(RetentionPeriod p) {
  switch (p) {
    case RetentionPeriod::Never:
      return StoredPeriod::Never;
    case RetentionPeriod::PreserveLimit:
      return StoredPeriod::PreserveLimit;
    case RetentionPeriod::Days3:
      return StoredPeriod::Days3;
    case RetentionPeriod::Weeks2:
      return StoredPeriod::Weeks2;
    case RetentionPeriod::Months3:
      return StoredPeriod::Months3;
  }
  return StoredPeriod::PreserveLimit;
}

void report(const Result<settings::AppSettings>& saved) {
  // The record is stored even then; only a credential could not be written.
  if (!saved.ok()) log::warn(kLogTarget, "Settings saved with an error: {}", saved.error());
}

}  // namespace

RetentionPeriod StoredHistorySettings::recording_retention_period() {
  return from_stored(settings::get_settings().recording_retention_period);
}

uint64_t StoredHistorySettings::history_limit() { return settings::get_settings().history_limit; }

void StoredHistorySettings::set_recording_retention_period(RetentionPeriod period) {
  report(settings::update_settings([&](settings::AppSettings& s) { s.recording_retention_period = to_stored(period); }));
}

void StoredHistorySettings::set_history_limit(uint64_t limit) {
  report(settings::update_settings([&](settings::AppSettings& s) { s.history_limit = static_cast<std::size_t>(limit); }));
}

Result<std::shared_ptr<HistoryManager>> create_app_history_manager(std::shared_ptr<shell::EventEmitter> emitter) {
  HistoryManagerOptions options;
  options.emitter = std::move(emitter);
  options.settings = std::make_shared<StoredHistorySettings>();
  return HistoryManager::create(std::move(options));
}

}  // namespace velto::history
