/*
 * Gives the history tests direct SQL access to the database file, WAV files of a chosen length,
 * and managers built over one temporary folder. Failed SQL is thrown as an exception carrying the
 * statement, while a manager that cannot be created is recorded as a test failure and comes back
 * null. The single-value queries both go through rows and keep its first result.
 */
#include "managers/history/history_test_support.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <stdexcept>


namespace velto::history::testing {

RawDb::RawDb(const std::filesystem::path& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  // A running application may hold the database for a write: a read waits for it rather than
  // finding no rows.
  sqlite3_busy_timeout(db_, 10000);
}
RawDb::~RawDb() { sqlite3_close(db_); }

void RawDb::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite's allocator, so it is copied before being freed and outlives
    // the throw.
    std::string message = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(message + " in: " + sql);
  }
}

std::vector<std::string> RawDb::rows(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
  std::vector<std::string> out;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i) row += '|';
      // A NULL column reads as a null pointer; the row (1, NULL) becomes "1|NULL", the same as one
      // holding the text NULL.
      const auto* text = sqlite3_column_text(stmt, i);
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    out.push_back(row);
  }
  // Finalized before the check, so that a failed step does not leak the statement when it throws.
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string(sqlite3_errstr(rc)) + " in: " + sql);
  return out;
}

int64_t RawDb::query_int(const std::string& sql) {
  auto r = rows(sql);
  if (r.empty()) throw std::runtime_error("no rows: " + sql);
  // Parses the leading number of the joined row: "7|x" gives 7, and a NULL result throws.
  return std::stoll(r.front());
}

std::string RawDb::query_text(const std::string& sql) {
  auto r = rows(sql);
  if (r.empty()) throw std::runtime_error("no rows: " + sql);
  return r.front();
}

void write_wav(const std::filesystem::path& path, int64_t frames, int sample_rate, int channels) {
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error(sf_strerror(nullptr));
  std::vector<float> samples(static_cast<size_t>(frames * channels));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  // The count is in samples, not frames: 100 stereo frames are 200 values, interleaved.
  sf_write_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
}

HistoryFixture::HistoryFixture(const std::string& zone_name) : zone(*LocalZone::named(zone_name)) {
  set_now(1'780'000'000);
}

// Repeated calls hand out the same folder, emitter, settings and clock, so a second manager
// reopens the first one's history.
HistoryManagerOptions HistoryFixture::options() {
  HistoryManagerOptions o;
  o.data_dir = data_dir();
  o.emitter = emitter;
  o.settings = settings;
  o.clock = clock;
  o.zone = zone;
  return o;
}

std::shared_ptr<HistoryManager> HistoryFixture::create() {
  auto manager = HistoryManager::create(options());
  EXPECT_TRUE(manager.ok()) << (manager.ok() ? "" : manager.error());
  return manager.ok() ? *manager : nullptr;
}

int64_t local_unix(const LocalZone& zone, int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                   unsigned second) {
  auto midnight = zone.local_midnight({year, month, day});
  if (!midnight) throw std::runtime_error("no local midnight");
  // Good enough away from daylight-saving changes, where the tests place their times.
  return *midnight + hour * 3600 + minute * 60 + second;
}

}  // namespace velto::history::testing
