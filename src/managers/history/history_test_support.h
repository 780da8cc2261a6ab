#pragma once
// Shared set-up for the history tests: a manager over a temporary data folder with a pinned
// clock and time zone, raw access to the database file, WAV fixtures and captured log lines.

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "managers/history/history_manager.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velto::history::testing {

// A raw connection to a database file, for building fixtures and checking results without the
// code under test.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  void exec(const std::string& sql);
  int64_t query_int(const std::string& sql);
  std::string query_text(const std::string& sql);
  // Every row of a query, columns joined with '|'.
  std::vector<std::string> rows(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// Writes a 16-bit PCM WAV file with `frames` frames of a quiet tone.
void write_wav(const std::filesystem::path& path, int64_t frames, int sample_rate = 16000, int channels = 1);

// Collects every log record while alive.
using LogCapture = testing_support::LogCapture;

// A history in a temporary data folder with a settable clock, pinned to one time zone.
struct HistoryFixture {
  explicit HistoryFixture(const std::string& zone_name = "Europe/Berlin");
  HistoryManagerOptions options();
  std::shared_ptr<HistoryManager> create();  // fails the test when creation fails
  std::filesystem::path data_dir() const { return dir.path() / "data"; }
  std::filesystem::path db_path() const { return data_dir() / "history.db"; }
  std::filesystem::path recordings() const { return data_dir() / "recordings"; }

  testing_support::TempDir dir;
  std::shared_ptr<shell::RecordingEmitter> emitter = std::make_shared<shell::RecordingEmitter>();
  std::shared_ptr<InMemoryHistorySettings> settings = std::make_shared<InMemoryHistorySettings>();
  // The history's clock; shared, as a manager may outlive the fixture.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  LocalZone zone;

  // The clock's time in Unix seconds (it starts at 1'780'000'000).
  int64_t now() const { return clock->unix_seconds(); }
  void set_now(int64_t unix_seconds) {
    clock->set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)));
  }
};

// Unix seconds of a local wall time in the zone (the earlier instant when ambiguous).
int64_t local_unix(const LocalZone& zone, int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                   unsigned second = 0);

}  // namespace velto::history::testing
