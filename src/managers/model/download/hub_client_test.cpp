/*
 * Runs hub_download_with_progress against the fixture's local hub and then inspects the cache tree
 * it leaves under hf_hub(). A test registers a ServedFile for a repository, revision and file
 * name, where the switches on ServedFile make the hub misbehave, and calls the download with a
 * config and a progress object. Success is judged by the bytes behind the returned path or in the
 * blob. Failure is judged by the error kind or text and often by which files are still on disk.
 */
#include "managers/model/download/hub_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>

#include "managers/model/download/download_test_fixture.h"
#include "managers/model/hf_cache.h"
#include "support/process.h"

namespace velto::models::testing {
namespace {

namespace fs = std::filesystem;
using velto::testing_support::read_file;
using velto::testing_support::write_file;

class HubClientTest : public DownloadFixture {
 protected:
  // Hands out a copy, so a test can change a timing such as range_size without touching the
  // fixture's options or a later call.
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
  // The slash of the repository id becomes two dashes, so "o/r" is stored in the single directory
  // models--o--r.
  const fs::path repo = hf_hub() / "models--o--r";
  // On disk the revision keeps its slashes: refs/pr/1 becomes nested directories below the cache's
  // own refs directory, hence the doubled "refs". The file holds the commit the revision resolved
  // to.
  EXPECT_EQ(read_file(repo / "refs" / "refs" / "pr" / "1"), f.commit);
  EXPECT_EQ(read_file(*r.path), body);
  // The link is relative to its own directory, snapshots/<commit>/sub. Three steps up (sub, the
  // commit, snapshots) reach the repository directory, where blobs lives. A file without the sub
  // directory would need two.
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
  // A token fired beforehand has to end the call before it contacts the hub at all.
  EXPECT_TRUE(hub.requests().empty());

  const fs::path blobs = hf_hub() / "models--o--r" / "blobs";
  fs::create_directories(blobs);
  write_file(blobs / (sha256_hex(body) + ".sync.part"), "earlier bytes");
  // flock locks belong to the open file description, so this descriptor conflicts with one the
  // download opens itself, even within the same process.
  int fd = ::open((blobs / (sha256_hex(body) + ".lock")).c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  r = hub_download_with_progress(config(), {"o/r", "main", "m.gguf"}, p, CancellationToken());
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->kind, HubErrorKind::LockAcquisition);
  // Without the lock the part file may belong to another running download, so the refused call
  // must leave its bytes as they were.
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
    // A new name for each case keeps a file cached by one case from answering for the next.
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

// The git blob SHA-1 of some bytes, from git itself.
std::string git_blob_sha1(const std::string& bytes) {
  testing_support::ProcessOptions options;
  options.stdin_text = bytes;
  auto r = testing_support::run_process({"/usr/bin/git", "hash-object", "--stdin"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // git prints 40 hex digits and a newline; the cut drops the newline so the result can serve as
  // an ETag and a file name. git hashes a short header before the content, so this is not the
  // plain SHA-1 of the bytes.
  return r.out.substr(0, 40);
}

// A content-addressed blob only ever holds the bytes its name stands for: every ranged answer
// must state the asked range, and the finished file must hash to the ETag.
TEST_F(HubClientTest, BlobIsInstalledOnlyWhenItsBytesHashToItsEtag) {
  struct Case {
    std::string name;
    std::function<void(ServedFile&)> serve;
    std::optional<HubErrorKind> kind;  // none: installed
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"sha-256 identity", [](ServedFile&) {}, std::nullopt, ""},
      {"git blob identity", [](ServedFile& f) { f.etag = git_blob_sha1(f.body); }, std::nullopt, ""},
      {"other bytes of the right length", [](ServedFile& f) { f.wrong_bytes = true; }, HubErrorKind::Checksum,
       "hash to"},
      {"other bytes under a git blob identity",
       [](ServedFile& f) {
         f.etag = git_blob_sha1(f.body);
         f.wrong_bytes = true;
       },
       HubErrorKind::Checksum, "not to its ETag"},
      {"Content-Range of another range", [](ServedFile& f) { f.content_range_override = "bytes 0-99/25000"; },
       HubErrorKind::RequestFailed, "does not answer bytes 0-"},
      {"Content-Range of another size", [](ServedFile& f) { f.content_range_override = "bytes 0-9999/99999"; },
       HubErrorKind::RequestFailed, "does not answer"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case number varies the body and with it the blob name. With equal bodies, the blob
    // installed by the first case would already exist when a failing case checks that there is
    // none.
    ServedFile f{payload_bytes(25'000, n)};
    f.redirect = true;
    c.serve(f);
    // Runs after serve, so an ETag set by the case wins. It is computed from the true body, which
    // is why a case with wrong_bytes ends in a mismatch.
    if (f.etag.empty()) f.etag = sha256_hex(f.body);
    const std::string file = "m" + std::to_string(n++) + ".gguf";
    hub.add_repo_file("o/r", "main", file, f);
    auto cfg = config();
    // The 25,000 bytes are fetched as 0-9999, 10000-19999 and 20000-24999.
    cfg.timings.range_size = 10'000;  // three ranges
    auto p = progress();
    auto r = hub_download_with_progress(cfg, {"o/r", "main", file}, p, CancellationToken());
    const fs::path blob = hf_hub() / "models--o--r" / "blobs" / f.etag;
    if (!c.kind) {
      ASSERT_TRUE(r.ok()) << r.error->debug_text();
      EXPECT_EQ(read_file(blob), f.body);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->kind, *c.kind) << r.error->debug_text();
    EXPECT_NE(r.error->debug_text().find(c.detail), std::string::npos) << r.error->debug_text();
    EXPECT_FALSE(fs::exists(blob));
    // The snapshot entry must be missing too, or a later lookup by file name would find a file
    // that was never verified.
    EXPECT_FALSE(fs::exists(hf_hub() / "models--o--r" / "snapshots" / f.commit / file));
    if (c.kind == HubErrorKind::Checksum) {
      fs::path part = blob;
      // Appends to the file name itself; the / operator would have made a path below the blob.
      part += ".sync.part";
      EXPECT_FALSE(fs::exists(part)) << "a part that cannot be trusted is not continued from";
    }
  }
}

// Bytes left by an earlier attempt count too: a part file whose prefix is not the file's is
// found out at the end and deleted, and the next attempt fetches the file afresh.
TEST_F(HubClientTest, ResumedPartWithForeignBytesIsDeleted) {
  const std::string body = payload_bytes(25'000, 7);
  hub.add_repo_file("o/r", "main", "m.gguf", ServedFile{body});
  const fs::path blobs = hf_hub() / "models--o--r" / "blobs";
  fs::create_directories(blobs);
  // The 12,000 foreign bytes and the 13,000 still to fetch add up to the right length of 25,000,
  // so only the hash can expose them.
  write_file(blobs / (sha256_hex(body) + ".sync.part"), std::string(12'000, 'x'));
  auto p = progress();
  auto r = hub_download_with_progress(config(), {"o/r", "main", "m.gguf"}, p, CancellationToken());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->kind, HubErrorKind::Checksum);
  EXPECT_FALSE(fs::exists(blobs / (sha256_hex(body) + ".sync.part")));
  r = hub_download_with_progress(config(), {"o/r", "main", "m.gguf"}, p, CancellationToken());
  ASSERT_TRUE(r.ok()) << r.error->debug_text();
  EXPECT_EQ(read_file(*r.path), body);
}

}  // namespace
}  // namespace velto::models::testing
