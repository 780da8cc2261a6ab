#include "managers/model/download/hub_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "managers/model/download/download_test_fixture.h"
#include "managers/model/hf_cache.h"

namespace velto::models::testing {
namespace {

namespace fs = std::filesystem;
using velto::testing_support::read_file;
using velto::testing_support::write_file;

class HubClientTest : public DownloadFixture {
 protected:
  HubClientConfig config() {
    auto c = HubClientConfig::from_env();
    EXPECT_TRUE(c.ok());
    c->timings = options.timings;
    return *c;
  }
  HubProgress progress() { return HubProgress(emitter, "m", std::make_shared<HubProgressState>()); }
};

TEST_F(HubClientTest, RevisionWithSlashesIsEscapedInTheUrlOnly) {
  const std::string body = payload_bytes(1000);
  ServedFile f{body};
  hub.add_repo_file("o/r", "refs/pr/1", "sub/m.gguf", f);
  auto p = progress();
  auto r = hub_download_with_progress(config(), {"o/r", "refs/pr/1", "sub/m.gguf"}, p, CancellationToken());
  ASSERT_TRUE(r.ok()) << r.error->debug_text();
  EXPECT_EQ(hub.requests().front().path, "/o/r/resolve/refs%2Fpr%2F1/sub/m.gguf");
  const fs::path repo = hf_hub() / "models--o--r";
  EXPECT_EQ(read_file(repo / "refs" / "refs" / "pr" / "1"), f.commit);
  EXPECT_EQ(read_file(*r.path), body);
  EXPECT_EQ(fs::read_symlink(*r.path), fs::path("../../../blobs") / sha256_hex(body));
}

TEST_F(HubClientTest, FiredTokenAndHeldLockStopTheTransfer) {
  const std::string body = payload_bytes(1000);
  hub.add_repo_file("o/r", "main", "m.gguf", ServedFile{body});
  CancellationToken fired;
  fired.cancel();
  auto p = progress();
  auto r = hub_download_with_progress(config(), {"o/r", "main", "m.gguf"}, p, fired);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->debug_text(), "Download cancelled");
  EXPECT_TRUE(hub.requests().empty());

  const fs::path blobs = hf_hub() / "models--o--r" / "blobs";
  fs::create_directories(blobs);
  write_file(blobs / (sha256_hex(body) + ".sync.part"), "earlier bytes");
  int fd = ::open((blobs / (sha256_hex(body) + ".lock")).c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  r = hub_download_with_progress(config(), {"o/r", "main", "m.gguf"}, p, CancellationToken());
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->kind, HubErrorKind::LockAcquisition);
  EXPECT_EQ(read_file(blobs / (sha256_hex(body) + ".sync.part")), "earlier bytes");
}

TEST_F(HubClientTest, MetadataHeadersAreRequired) {
  struct Case {
    std::string name;
    ServedFile file;
    std::optional<HubErrorKind> kind;  // none: succeeds
  };
  ServedFile no_size{payload_bytes(10)};
  no_size.send_linked_size = false;  // the size then comes from Content-Range
  ServedFile bad_status{payload_bytes(10)};
  bad_status.status_override = 404;
  std::vector<Case> cases = {{"size from Content-Range", no_size, std::nullopt},
                             {"missing repository", bad_status, HubErrorKind::RequestFailed}};
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "f" + std::to_string(n++) + ".gguf";
    hub.add_repo_file("o/r", "main", file, c.file);
    auto p = progress();
    auto r = hub_download_with_progress(config(), {"o/r", "main", file}, p, CancellationToken());
    if (!c.kind) {
      ASSERT_TRUE(r.ok()) << r.error->debug_text();
      EXPECT_EQ(read_file(*r.path), c.file.body);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->kind, *c.kind);
    }
  }
}

}  // namespace
}  // namespace velto::models::testing
