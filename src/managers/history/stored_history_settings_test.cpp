/*
 * Checks the settings adapter against a real store file in a temporary folder, then against a
 * HistoryManager that prunes by it. The fixture installs its store as the process default, because
 * the adapter is given no store of its own.
 */
#include "managers/history/stored_history_settings.h"

#include <gtest/gtest.h>

#include "managers/history/history_test_support.h"
#include "platform/credentials/credential_store.h"
#include "settings/settings_store.h"

namespace velto::history {
namespace {

using testing::HistoryFixture;
using testing::RawDb;

class StoredHistorySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::SettingsStore::Options options;
    options.path = dir_.path() / "settings_store.json";
    options.credentials = std::make_shared<credentials::InMemoryCredentialStore>();
    options.auto_save_delay = std::chrono::milliseconds(0);
    auto store = settings::SettingsStore::open(std::move(options));
    ASSERT_TRUE(store.ok()) << store.error();
    store_ = *store;
    settings::set_default_settings_store(store_);
  }
  // Undoes SetUp, so the default no longer refers to a store whose folder is about to go.
  void TearDown() override { settings::set_default_settings_store(nullptr); }

  // Declared before store_ and so destroyed after it: the folder still exists when the fixture
  // lets go of the store.
  testing_support::TempDir dir_;
  std::shared_ptr<settings::SettingsStore> store_;
};

TEST_F(StoredHistorySettingsTest, ReadsDefaultsAndWritesTheStoredRecord) {
  StoredHistorySettings s;
  EXPECT_EQ(s.recording_retention_period(), RetentionPeriod::PreserveLimit);
  EXPECT_EQ(s.history_limit(), 5u);
  // PreserveLimit is also the value read before the loop. Placed last it follows Months3, so
  // reading it back shows a real write.
  for (auto period : {RetentionPeriod::Never, RetentionPeriod::Days3, RetentionPeriod::Weeks2,
                      RetentionPeriod::Months3, RetentionPeriod::PreserveLimit}) {
    s.set_recording_retention_period(period);
    EXPECT_EQ(s.recording_retention_period(), period);
  }
  s.set_recording_retention_period(RetentionPeriod::Weeks2);
  s.set_history_limit(12);
  // The file is read directly below, so pending changes must reach the disk first.
  ASSERT_TRUE(store_->flush().ok());
  auto stored = nlohmann::json::parse(testing_support::read_file(dir_.path() / "settings_store.json"))["settings"];
  EXPECT_EQ(stored["recording_retention_period"], "weeks2");
  EXPECT_EQ(stored["history_limit"], 12);
}

TEST_F(StoredHistorySettingsTest, PruningFollowsTheStoredLimit) {
  HistoryFixture f;
  auto options = f.options();
  options.settings = std::make_shared<StoredHistorySettings>();
  auto manager = HistoryManager::create(options);
  ASSERT_TRUE(manager.ok()) << manager.error();
  // Set after the manager exists: the final count of 1 from three saves needs pruning to use the
  // new limit.
  options.settings->set_history_limit(1);
  for (int i = 0; i < 3; ++i) {
    f.set_now(f.now() + 1);
    ASSERT_TRUE((*manager)->save_entry("f.wav", "w", false, std::nullopt, std::nullopt).ok());
  }
  EXPECT_EQ(RawDb(f.db_path()).query_int("SELECT COUNT(*) FROM transcription_history"), 1);
}

}  // namespace
}  // namespace velto::history
