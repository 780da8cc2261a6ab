#include "managers/model/download/download_events.h"

#include <gtest/gtest.h>

#include "managers/model/download/download_test_fixture.h"

namespace velto::models::testing {
namespace {

class DownloadStateTest : public DownloadFixture {
 protected:
  std::optional<CancellationToken> token_of(const std::string& id) {
    std::lock_guard lock(manager->cancel_tokens()->mu);
    auto it = manager->cancel_tokens()->tokens.find(id);
    if (it == manager->cancel_tokens()->tokens.end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(DownloadStateTest, GuardClearsOnlyItsOwnDownload) {
  {
    auto first = begin_download(*manager, "small");
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(manager->get_model_info("small")->is_downloading);
    EXPECT_FALSE(begin_download(*manager, "small").ok());
    DownloadGuard guard(manager->registry(), manager->cancel_tokens(), "small", *first);
    // A later download's token took the entry (as after a refused start was retried).
    std::lock_guard lock(manager->cancel_tokens()->mu);
    manager->cancel_tokens()->tokens["small"] = CancellationToken();
  }
  auto later = token_of("small");
  ASSERT_TRUE(later.has_value());
  EXPECT_FALSE(later->is_cancelled());
  EXPECT_FALSE(manager->get_model_info("small")->is_downloading);

  {
    std::lock_guard lock(manager->cancel_tokens()->mu);
    manager->cancel_tokens()->tokens.clear();
  }
  auto own = begin_download(*manager, "medium");
  ASSERT_TRUE(own.ok());
  {
    DownloadGuard disarmed(manager->registry(), manager->cancel_tokens(), "medium", *own);
    disarmed.disarm();
  }
  EXPECT_TRUE(token_of("medium").has_value());
  EXPECT_TRUE(manager->get_model_info("medium")->is_downloading);
  {
    DownloadGuard armed(manager->registry(), manager->cancel_tokens(), "medium", *own);
  }
  EXPECT_FALSE(token_of("medium").has_value());
  EXPECT_FALSE(manager->get_model_info("medium")->is_downloading);
}

TEST(DownloadProgressTest, PercentagesAndPayloads) {
  EXPECT_EQ(DownloadProgress::make("m", 10, 0).percentage, 0.0);
  EXPECT_EQ(DownloadProgress::make("m", 50, 200).percentage, 25.0);
  EXPECT_EQ(to_json(DownloadProgress::make("m", 50, 200)).dump(),
            R"({"model_id":"m","downloaded":50,"total":200,"percentage":25.0})");
  shell::RecordingEmitter emitter;
  emit_model_error(emitter, "model-download-failed", "m", "boom");
  EXPECT_EQ(emitter.events().at(0).payload.dump(), R"({"error":"boom","model_id":"m"})");
}

}  // namespace
}  // namespace velto::models::testing
