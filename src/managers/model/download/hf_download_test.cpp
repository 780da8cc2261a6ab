/*
 * Runs whole downloads through download_model_command and judges them from outside: by the hub
 * cache on disk, the events the emitter collected, the requests the hub saw, the log, and the text
 * given to the user. Typically a test puts a file on the local hub, registers a model for it with
 * hub_model and runs the command; some replace parts of options.hf to produce a failure at will. A
 * returned nullopt covers both a finished and a cancelled download, so events and files must tell
 * the two apart. HubProgress and the stall watchdog are also tested directly, without a download.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "logging/logger.h"
#include "managers/model/download/download_failure.h"
#include "managers/model/download/download_test_fixture.h"
#include "managers/model/download/hf_download.h"
#include "managers/model/hf_cache.h"
#include "support/log_capture.h"
#include "support/loopback_port.h"
#include "support/process.h"

namespace velto::models::testing {
namespace {

using velto::testing_support::read_file;
using velto::testing_support::write_file;
namespace fs = std::filesystem;

// In the cache this repository's folder has two dashes in place of the slash:
// models--owner--speech-gguf, the path the tests spell out.
const std::string kRepo = "owner/speech-gguf";

class HfDownloadTest : public DownloadFixture {
 protected:
  // The model's name is its file name, which is why the error texts expected below contain file
  // names. The id is repository plus file, such as owner/speech-gguf/stall.gguf, so models for
  // different files have separate records and cancel tokens.
  ModelInfo hub_model(const std::string& filename, const std::string& revision = "main") {
    ModelInfo m;
    m.id = kRepo + "/" + filename;
    m.name = filename;
    m.filename = filename;
    m.source = HuggingFaceSource{kRepo, revision};
    add_model(m);
    return m;
  }
  // Everything below the models folder and the hub cache.
  std::vector<fs::path> all_files() {
    std::vector<fs::path> out;
    // Directory symlinks are listed but not entered, the iterator's default, so the walk stays
    // inside the temporary folder.
    for (auto& e : fs::recursive_directory_iterator(tmp.path())) out.push_back(e.path());
    return out;
  }
};

TEST_F(HfDownloadTest, FetchesIntoTheHubCacheWithoutCredentials) {
  // With a token file in place, the check below that no request carries an authorization header
  // shows that the token is left out, not merely that there was none to send.
  write_file(tmp.path() / "hf" / "token", "hf_secret_token");
  const std::string body = payload_bytes(300'000);
  ServedFile f{body};
  f.redirect = true;
  hub.add_repo_file(kRepo, "main", "model-Q8_0.gguf", f);
  auto m = hub_model("model-Q8_0.gguf");

  ASSERT_EQ(download_model_command(*manager, m.id, options), std::nullopt);
  const fs::path repo = hf_hub() / "models--owner--speech-gguf";
  // The digest of the content serves as the etag and names the blob. The snapshot entry is a link
  // relative to its own folder: from the commit's folder, two steps up reach the repository
  // folder, and blobs plus the digest lead down to the data.
  const std::string etag = sha256_hex(body);
  EXPECT_EQ(read_file(repo / "blobs" / etag), body);
  const fs::path snapshot = repo / "snapshots" / f.commit / "model-Q8_0.gguf";
  EXPECT_TRUE(fs::is_symlink(snapshot));
  EXPECT_EQ(fs::read_symlink(snapshot), fs::path("../../blobs") / etag);
  EXPECT_EQ(read_file(repo / "refs" / "main"), f.commit);
  EXPECT_EQ(hf_cache_file_path(kRepo, "main", "model-Q8_0.gguf"), snapshot);
  auto record = manager->get_model_info(m.id);
  EXPECT_TRUE(record->is_downloaded);
  EXPECT_FALSE(record->is_downloading);
  for (const auto& r : hub.requests()) EXPECT_EQ(r.headers.count("authorization"), 0u) << r.path;
  auto progress = emitter->named("model-download-progress");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().payload["downloaded"], 0);
  EXPECT_EQ(progress.back().payload["downloaded"], body.size());
  EXPECT_EQ(emitter->names().back(), "model-download-complete");

  // Already present: no request, the completion is announced again.
  const size_t before = hub.requests().size();
  // Cleared so that the names compared below belong to the second run alone: one completion and no
  // progress.
  emitter->clear();
  ASSERT_EQ(download_model_command(*manager, m.id, options), std::nullopt);
  EXPECT_EQ(hub.requests().size(), before);
  EXPECT_EQ(emitter->names(), std::vector<std::string>{"model-download-complete"});
}

TEST_F(HfDownloadTest, StalledAttemptIsRetriedWithOneStream) {
  const std::string body = payload_bytes(100'000);
  ServedFile f{body};
  f.redirect = true;
  f.stall_first = 1;
  f.stall_after = 4096;
  hub.add_repo_file(kRepo, "main", "stall.gguf", f);
  auto m = hub_model("stall.gguf");
  // 1 << 20 is 1,048,576 bytes, more than the 100,000 of the file, so the whole file is one range
  // and a single stalled response holds up the first attempt, even with four streams allowed.
  options.timings.range_size = 1 << 20;
  short_stalls();
  ASSERT_EQ(download_model_command(*manager, m.id, options), std::nullopt);
  // Released only after the command has returned, so the success above cannot come from the
  // stalled response going on after all.
  hub.release_stalls();
  EXPECT_EQ(read_file(hf_hub() / "models--owner--speech-gguf" / "blobs" / sha256_hex(body)), body);
  EXPECT_EQ(emitter->names().back(), "model-download-complete");
}

TEST_F(HfDownloadTest, FailedAttemptResumesFromThePartFileAndGivesUpAfterFour) {
  const std::string body = payload_bytes(200'000);
  ServedFile f{body};
  f.redirect = true;
  f.drop_first = 1;  // the second range of the first batch breaks off
  hub.add_repo_file(kRepo, "main", "drop.gguf", f);
  auto m = hub_model("drop.gguf");
  ASSERT_EQ(download_model_command(*manager, m.id, options), std::nullopt);
  EXPECT_EQ(read_file(hf_hub() / "models--owner--speech-gguf" / "blobs" / sha256_hex(body)), body);

  ServedFile broken{payload_bytes(1000, 7)};
  // A hundred failing answers outlast the four attempts, so this file does not arrive. The
  // server's failure reaches the user as a server that could not be reached, and the model must
  // not stay marked as downloading.
  broken.fail_first = 100;
  hub.add_repo_file(kRepo, "main", "broken.gguf", broken);
  auto b = hub_model("broken.gguf");
  auto err = download_model_command(*manager, b.id, options);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "Could not download broken.gguf: the server could not be reached. Try again later.");
  EXPECT_FALSE(manager->get_model_info(b.id)->is_downloading);
}

TEST_F(HfDownloadTest, RetryAfterAFailedAttemptIsLogged) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::LoggerConfig config;
  config.console = log::ConsoleFilter::at_level(log::Level::Off);
  // The sink takes a lock because log lines may come from other threads than the test's. It holds
  // references to the locals above, so it must be uninstalled before they go out of scope.
  config.frontend = [&](const std::string& line, int) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  };
  ASSERT_TRUE(log::install_logger(config).ok());
  log::webview_log_enabled = true;
  ServedFile f{payload_bytes(5000)};
  f.fail_first = 1;
  hub.add_repo_file(kRepo, "main", "retry.gguf", f);
  auto m = hub_model("retry.gguf");
  // EXPECT and not ASSERT: an early return here would skip uninstall_logger and leave a sink that
  // refers to dead locals.
  EXPECT_EQ(download_model_command(*manager, m.id, options), std::nullopt);
  // From here on no line is added, so the search below can read the list without the lock.
  log::uninstall_logger();
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // The stream counts are the first two entries of kHfAttemptStreams: 4 for the attempt that
  // failed, 1 for the one announced.
  EXPECT_TRUE(has("[WARN] HF download attempt 1/4 failed for " + m.id +
                  " using 4 concurrent stream(s): RequestError(\"HTTP 500 Internal Server Error for a range\"); "
                  "retrying with 1 stream(s) in 2s"));
  EXPECT_TRUE(has("HF download attempt 2/4 for " + m.id + " using 1 concurrent stream(s)"));
  EXPECT_TRUE(has("HF model " + m.id + " downloaded"));
}

TEST_F(HfDownloadTest, TransferIgnoringItsTokenCountsAsAStallAfterTheGrace) {
  auto m = hub_model("ignores.gguf");
  short_stalls();
  std::atomic<int> calls{0};
  auto release = std::make_shared<CancellationToken>();
  // The token is captured as a shared pointer by copy, so it lives as long as the closure does,
  // while calls is captured by reference and is touched only at the start of a transfer.
  options.hf.transfer = [&, release](const HubClientConfig&, const HubRequest&, HubProgress& p,
                                     const CancellationToken&) -> HubResult {
    ++calls;
    p.init(10, "ignores.gguf");
    release->wait_for(std::chrono::seconds(10));  // never looks at its own token
    return HubResult{std::nullopt, HubError{HubErrorKind::Io, "late"}};
  };
  // The command has to return while the transfer is still blocked. Its late Io error therefore
  // plays no part, and the user is told of a timeout instead.
  auto err = download_model_command(*manager, m.id, options);
  release->cancel();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "Could not download ignores.gguf: the server did not answer in time. Try again later.");
  // Two transfers are expected here, not four: a transfer that itself returns TimedOut is tried
  // four times, as OnlyAFailureThatCanGetBetterIsTriedAgain shows, but one that has to be
  // abandoned gets a single repeat.
  EXPECT_EQ(calls.load(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the detached transfers return
}

TEST_F(HfDownloadTest, UserCancellationDuringTheWaitEndsTheDownload) {
  auto m = hub_model("wait.gguf");
  // A unit of 10 s keeps the command waiting after its first failure when the cancellation comes
  // at about 100 ms. Returning in under 10 s then shows that the wait was cut short and not slept
  // through.
  options.timings.retry_unit = std::chrono::seconds(10);
  options.hf.transfer = [](const HubClientConfig&, const HubRequest&, HubProgress&, const CancellationToken&) {
    return HubResult{std::nullopt, HubError{HubErrorKind::RequestFailed, "offline"}};
  };
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    manager->cancel_download(m.id);
  });
  const auto start = std::chrono::steady_clock::now();
  // A failed ASSERT would return with the canceller still joinable, and destroying a joinable
  // std::thread ends the process. EXPECT lets the join below happen either way.
  EXPECT_EQ(download_model_command(*manager, m.id, options), std::nullopt);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(emitter->named("model-download-failed").empty());
  // The token table is shared with other threads, hence its mutex. An entry left behind would
  // outlive the download it belongs to.
  std::lock_guard lock(manager->cancel_tokens()->mu);
  EXPECT_EQ(manager->cancel_tokens()->tokens.count(m.id), 0u);
}

TEST_F(HfDownloadTest, HostileServerNeverWritesOutsideTheCache) {
  // The commit and the etag come from response headers and become path components in the cache, so
  // both have to be checked before a path is built. An absolute value is as bad as one with dots:
  // joining a std::filesystem path with an absolute one drops everything on the left, so
  // "/tmp/escape" would replace the cache folder entirely.
  struct Case {
    std::string name;
    std::string commit;
    std::string etag;
    std::string error;
  } cases[] = {
      {"commit with a path", "../../../../escape", "", "InvalidHeader(\"x-repo-commit\")"},
      {"absolute commit", "/tmp/escape", "", "InvalidHeader(\"x-repo-commit\")"},
      {"etag with a path", std::string(40, 'a'), "../../../escape", "InvalidHeader(\"etag\")"},
      {"etag not a digest", std::string(40, 'a'), "not-a-digest", "InvalidHeader(\"etag\")"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedFile f{payload_bytes(2000, n)};
    f.commit = c.commit;
    // An empty etag in the table stands for the correct digest, so those cases fail on the commit
    // alone.
    f.etag = c.etag.empty() ? sha256_hex(f.body) : c.etag;
    // The name takes the old value of n and then raises it, giving hostile0.gguf to hostile3.gguf.
    // With a file of its own, no case can find what an earlier one left in the cache.
    const std::string file = "hostile" + std::to_string(n++) + ".gguf";
    hub.add_repo_file(kRepo, "main", file, f);
    auto m = hub_model(file);
    testing_support::LogCapture logs;
    auto err = download_model_command(*manager, m.id, options);
    ASSERT_TRUE(err.has_value());
    // The user gets the same sentence in the four cases; which header was refused can be told only
    // from the log.
    EXPECT_EQ(*err, "Could not download " + file + ": what arrived is not the file that was expected. Try again.");
    EXPECT_TRUE(logs.contains(c.error)) << ::testing::PrintToString(logs.lines());
  }
  // Two checks are needed: the walk covers the temporary folder, and the test after it looks one
  // level above, where the walk does not reach.
  for (const auto& p : all_files()) {
    const std::string s = p.string();
    EXPECT_EQ(s.find("escape"), std::string::npos) << s;
  }
  EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "escape"));
}

TEST_F(HfDownloadTest, FileThatDoesNotMatchTheCatalogueIsDeleted) {
  const std::string body = payload_bytes(3000);
  hub.add_repo_file(kRepo, "main", "checked.gguf", ServedFile{body});
  auto m = hub_model("checked.gguf");
  // A digest in the record makes both values binding: the second case has the right digest but
  // 3001 bytes instead of 3000 and is still refused. The refusing cases stand first, because a
  // success leaves the blob and the record that they expect to be absent.
  struct Case {
    std::string name;
    uint64_t size;
    std::optional<std::string> sha;
    bool ok;
  } cases[] = {{"wrong digest", body.size(), std::string(64, 'e'), false},
               {"wrong size beside a digest", body.size() + 1, sha256_hex(body), false},
               // Without a digest the catalogue's size may be an estimate: it decides nothing.
               {"estimated size without a digest", body.size() + 1, std::nullopt, true},
               {"matching", body.size(), sha256_hex(body), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew in each round, because the closure refers to that round's c.
    options.hf.expected_file = [&](const std::string&, const std::string& f) {
      return std::optional<catalog::QuantFile>(catalog::QuantFile{f, "Q8_0", c.size, c.sha});
    };
    auto err = download_model_command(*manager, m.id, options);
    const fs::path blob = hf_hub() / "models--owner--speech-gguf" / "blobs" / sha256_hex(body);
    if (c.ok) {
      EXPECT_EQ(err, std::nullopt);
      EXPECT_TRUE(fs::exists(blob));
      EXPECT_TRUE(manager->get_model_info(m.id)->is_downloaded);
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(*err, "Could not download checked.gguf: what arrived is not the file that was expected. Try again.");
      // A refused file must disappear from the blobs, from the cache lookup and from the model's
      // record. If one of them remained, the bad file could later pass for an installed model.
      EXPECT_FALSE(fs::exists(blob));
      EXPECT_EQ(hf_cache_file_path(kRepo, "main", "checked.gguf"), std::nullopt);
      EXPECT_FALSE(manager->get_model_info(m.id)->is_downloaded);
    }
  }
}

TEST_F(HfDownloadTest, ServerSendingOtherBytesFailsTheDownload) {
  ServedFile f{payload_bytes(5000, 3)};
  f.wrong_bytes = true;
  hub.add_repo_file(kRepo, "main", "other.gguf", f);
  auto m = hub_model("other.gguf");
  auto err = download_model_command(*manager, m.id, options);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "Could not download other.gguf: what arrived is not the file that was expected. Try again.");
  // The digest of the announced body is the name the blob would have been given, so this asks
  // whether the wrong bytes were filed under the right name.
  EXPECT_FALSE(fs::exists(hf_hub() / "models--owner--speech-gguf" / "blobs" / sha256_hex(f.body)));
  EXPECT_EQ(hf_cache_file_path(kRepo, "main", "other.gguf"), std::nullopt);
  EXPECT_FALSE(manager->get_model_info(m.id)->is_downloaded);
  EXPECT_TRUE(emitter->named("model-download-complete").empty());
}

// What the user is told of a failed download is in their words, by what went wrong; the
// transfer's own account of it is in the log.
TEST_F(HfDownloadTest, AFailedDownloadIsToldInTheUsersWordsAndLoggedInFull) {
  // One capture serves all the cases. Each expected line contains the model's id, so a case cannot
  // be satisfied by the log of another.
  testing_support::LogCapture logs;
  // A port that nothing listens on.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::unused_loopback_port());
  const std::string body = payload_bytes(3000, 5);
  struct Case {
    const char* name;
    std::string file;
    std::function<void()> setup;
    std::string told;
    std::string logged;  // part of the log line of the failure
  } cases[] = {
      {"a server that cannot be reached", "away.gguf", [&] { setenv("HF_ENDPOINT", closed.c_str(), 1); },
       "Could not download away.gguf: the server could not be reached. Try again later.",
       "(unavailable): Hugging Face download failed after 4 attempt(s): RequestError(\""},
      {"a file the server does not have", "gone.gguf",
       [&] {
         // The lambda is called on the spot, to set the status on a ServedFile inside the argument
         // list.
         hub.add_repo_file(kRepo, "main", "gone.gguf", [] {
           ServedFile f{"x"};
           f.status_override = 404;
           return f;
         }());
       },
       "Could not download gone.gguf: the server no longer has this model's file.",
       "(not found): Hugging Face download failed after 1 attempt(s): RequestError(\"HTTP status client error (404 Not "
       "Found)"},
      {"a full disk", "full.gguf",
       [&] {
         hub.add_repo_file(kRepo, "main", "full.gguf", ServedFile{body});
         // The part file is named after the digest with .sync.part added. A link of that name is
         // laid before the download starts, and opening it for writing follows the link. The
         // folder has to be made first, as the link needs a parent.
         const fs::path blobs = hf_hub() / "models--owner--speech-gguf" / "blobs";
         fs::create_directories(blobs);
         // The file being written lands on a device that is always full.
         fs::create_symlink("/dev/full", blobs / (sha256_hex(body) + ".sync.part"));
       },
       "Could not download full.gguf: the disk is full. Free some space and try again.",
       "(no space): Hugging Face download failed after 1 attempt(s): IoError(\"writing "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The endpoint is reset before setup runs, since the first case points it at a closed port and
    // the later ones need the hub again. After the loop it is reset once more.
    setenv("HF_ENDPOINT", hub.base_url().c_str(), 1);
    c.setup();
    auto m = hub_model(c.file);
    emitter->clear();
    auto err = download_model_command(*manager, m.id, options);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, c.told);
    const auto failed = emitter->named("model-download-failed");
    // One failure event per download, not per attempt: the unreachable server is tried four times
    // and is still announced once. The payload carries the same text that the command returned.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].payload, (nlohmann::json{{"model_id", m.id}, {"error", c.told}}));
    EXPECT_TRUE(logs.contains("Download of " + m.id + " failed " + c.logged)) << ::testing::PrintToString(logs.lines());
  }
  setenv("HF_ENDPOINT", hub.base_url().c_str(), 1);
}

// How often a download is tried depends on what went wrong: only a failure that can get better
// a few seconds later (a server that did not answer in time, or failed for now) is tried again;
// without a network, or with an answer that would come again, the user hears of it at once.
TEST_F(HfDownloadTest, OnlyAFailureThatCanGetBetterIsTriedAgain) {
  // Only TimedOut and Unavailable earn the full four attempts; the other eight codes end the
  // download after the first transfer.
  struct Case {
    ErrorCode code;
    int attempts;
  } cases[] = {
      {ErrorCode::TimedOut, 4},         {ErrorCode::Unavailable, 4},
      {ErrorCode::NoNetwork, 1},        {ErrorCode::NotFound, 1},
      {ErrorCode::InvalidArgument, 1},  {ErrorCode::NoSpace, 1},
      {ErrorCode::PermissionDenied, 1}, {ErrorCode::Io, 1},
      {ErrorCode::Corrupt, 1},          {ErrorCode::Busy, 1},
  };
  auto m = hub_model("tried.gguf");
  for (const auto& c : cases) {
    SCOPED_TRACE(error_code_name(c.code));
    std::atomic<int> calls{0};
    options.hf.transfer = [&](const HubClientConfig&, const HubRequest&, HubProgress&, const CancellationToken&) {
      // The error kind stays RequestFailed throughout and the code alone varies, so the number of
      // calls depends on the code and not on the kind.
      ++calls;
      return HubResult{std::nullopt, HubError{HubErrorKind::RequestFailed, "failed", c.code}};
    };
    auto err = download_model_command(*manager, m.id, options);
    ASSERT_TRUE(err.has_value());
    // The expected text comes from download_failure_text itself. This checks that the code reaches
    // the wording unchanged, not the wording.
    EXPECT_EQ(*err, download_failure_text(c.code, "tried.gguf"));
    EXPECT_EQ(calls.load(), c.attempts);
    EXPECT_FALSE(manager->get_model_info(m.id)->is_downloading);
  }
}

// The same through the hub's answers: a server error or a busy server is tried again, a
// request the server refuses or a file it does not have is not.
TEST_F(HfDownloadTest, AnHttpStatusIsTriedAgainOnlyWhenTheServerFailedForNow) {
  // These rows follow http_status_code: 503 and 429 become Unavailable and are retried, 404
  // becomes NotFound, and 403 falls through to InvalidArgument. An empty text stands for the
  // general sentence that points to the log.
  struct Case {
    int status;
    int attempts;
    std::string told;
  } cases[] = {
      {503, 4, "the server could not be reached. Try again later."},
      {429, 4, "the server could not be reached. Try again later."},
      {403, 1, ""},
      {404, 1, "the server no longer has this model's file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string file = "status" + std::to_string(c.status) + ".gguf";
    ServedFile f{"x"};
    f.status_override = c.status;
    hub.add_repo_file(kRepo, "main", file, f);
    auto m = hub_model(file);
    testing_support::LogCapture logs;
    auto err = download_model_command(*manager, m.id, options);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, c.told.empty() ? "Could not download " + file + ". The log has the details."
                                   : "Could not download " + file + ": " + c.told);
    // Both directions are checked: attempts up to the expected number must be in the log and later
    // ones must not. For 403 that means a line for attempt 1 and none for 2, 3 and 4.
    for (int n = 1; n <= 4; ++n)
      EXPECT_EQ(logs.contains("HF download attempt " + std::to_string(n) + "/4 for " + m.id), n <= c.attempts) << n;
  }
}

// A computer with no network: the download fails at its first attempt, in words that say so.
// The child runs in a network namespace of its own, whose only interface is down, so that name
// lookups and connections fail as they do on a computer that is offline (and nothing leaves it).
TEST(HfDownloadOffline, FailsAtTheFirstAttemptWhenNoNameResolvesOrNoRouteExists) {
  // The test runs its own binary again. This variable marks the child, which does the real work
  // and returns before the part that would start yet another child.
  if (std::getenv("VELTO_TEST_WITHOUT_NETWORK")) {
    // With a proxy set, curl would try to reach the proxy and not the two endpoints below.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(v);
    velto::testing_support::TempDir tmp;
    setenv("HF_HOME", (tmp.path() / "hf").c_str(), 1);
    ModelManagerContext ctx;
    ctx.resolve_app_data_dir = [&]() -> Result<fs::path> { return tmp.path() / "data"; };
    auto emitter = std::make_shared<TimedEmitter>();
    ctx.emitter = emitter;
    auto manager = ModelManager::create(ctx);
    ASSERT_TRUE(manager.ok()) << manager.error();
    DownloadOptions options;
    // Should a retry happen by mistake, the short unit lets the test fail quickly on the log
    // check.
    options.timings.retry_unit = std::chrono::milliseconds(5);
    // The two cases reach NoNetwork by different ways through transfer_failure_code: the host name
    // as CURLE_COULDNT_RESOLVE_HOST, the address as CURLE_COULDNT_CONNECT with ENETUNREACH or
    // ENETDOWN.
    struct Case {
      const char* name;
      const char* endpoint;
    } cases[] = {
        {"a host name that does not resolve", "https://huggingface.co"},
        {"an address with no route to it", "http://192.0.2.1"},  // TEST-NET-1
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      setenv("HF_ENDPOINT", c.endpoint, 1);
      ModelInfo m;
      m.id = std::string("offline/") + c.name;
      // Unlike in hub_model, the name differs from the file name, which shows that the message
      // uses the model's name.
      m.name = "Parakeet V3";
      m.filename = "model.gguf";
      m.source = HuggingFaceSource{kRepo, "main"};
      {
        // The inner scope gives the registry's lock back before the command starts.
        std::lock_guard lock((*manager)->registry()->mu);
        (*manager)->registry()->models[m.id] = m;
      }
      testing_support::LogCapture logs;
      auto err = download_model_command(**manager, m.id, options);
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(*err,
                "Could not download Parakeet V3: this computer has no internet connection. Connect and try again, "
                "or use a model file you already have.");
      EXPECT_TRUE(logs.contains("HF download attempt 1/4 for " + m.id));
      EXPECT_FALSE(logs.contains("HF download attempt 2/4 for " + m.id)) << ::testing::PrintToString(logs.lines());
      EXPECT_EQ(emitter->named("model-download-failed").size(), 1u);
      emitter->clear();
    }
    return;
  }
  using testing_support::run_process;
  // A trial run with /bin/true finds out whether this system lets the user create such namespaces.
  // Where it does not, as in some containers, the test is skipped and not failed.
  if (run_process({"/usr/bin/unshare", "--user", "--map-root-user", "--net", "/bin/true"}).exit_code != 0)
    GTEST_SKIP() << "no network namespace can be made here";
  // The link is resolved here, in the parent. Handed over as it is, /proc/self/exe would mean the
  // unshare program once that process looked it up.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  testing_support::ProcessOptions o;
  o.env["VELTO_TEST_WITHOUT_NETWORK"] = "1";
  o.timeout = std::chrono::seconds(120);
  auto r = run_process({"/usr/bin/unshare", "--user", "--map-root-user", "--net", self,
                        "--gtest_filter=HfDownloadOffline.FailsAtTheFirstAttemptWhenNoNameResolvesOrNoRouteExists"},
                       o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The exit code is not enough: a gtest run whose filter matches nothing can also end with 0. The
  // count of one passed test rules that out, and the filter above has to follow when this test is
  // renamed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

TEST_F(HfDownloadTest, CancelledMidwayThenResumedWithSpacedProgress) {
  // 786,432 bytes, sent with pauses of 10 ms between pieces, leave the canceller time to strike
  // before the end.
  const std::string body = payload_bytes(16384 * 48);
  ServedFile f{body};
  f.redirect = true;
  f.piece_delay = std::chrono::milliseconds(10);
  hub.add_repo_file(kRepo, "main", "slow.gguf", f);
  auto m = hub_model("slow.gguf");
  const fs::path part = hf_hub() / "models--owner--speech-gguf" / "blobs" / (sha256_hex(body) + ".sync.part");
  std::thread canceller([&] {
    std::error_code ec;
    // Cancels as soon as the part file holds data. After 2000 rounds of 2 ms, roughly 4 s, it
    // cancels regardless, so the loop cannot hang. The error_code overloads matter: an exception
    // leaving the thread would end the process.
    for (int i = 0; i < 2000; ++i) {
      if (fs::exists(part, ec) && fs::file_size(part, ec) > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    manager->cancel_download(m.id);
  });
  EXPECT_EQ(download_model_command(*manager, m.id, options), std::nullopt);
  canceller.join();
  EXPECT_TRUE(emitter->named("model-download-failed").empty());
  EXPECT_FALSE(manager->get_model_info(m.id)->is_downloading);
  {
    std::lock_guard lock(manager->cancel_tokens()->mu);
    EXPECT_EQ(manager->cancel_tokens()->tokens.count(m.id), 0u);
  }
  // Cancelling must keep the part file, neither empty nor complete, as the second run starts from
  // it.
  const uint64_t kept = fs::file_size(part);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, body.size());

  emitter->clear();
  // Marks where the second run begins in the hub's list, so that the range check below passes over
  // the requests of the first.
  const size_t first_run_requests = hub.requests().size();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(download_model_command(*manager, m.id, options), std::nullopt);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(read_file(hf_hub() / "models--owner--speech-gguf" / "blobs" / sha256_hex(body)), body);
  auto progress = emitter->named("model-download-progress");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().payload["downloaded"], 0);
  EXPECT_EQ(progress.back().payload["downloaded"], body.size());
  EXPECT_EQ(progress.back().payload["total"], body.size());
  // init, reaching the total and finish, plus at most one per interval.
  EXPECT_LE(progress.size(), 4 + size_t(elapsed / options.timings.progress_interval));
  // The second run fetched only what the part file lacked.
  auto reqs = hub.requests();
  for (size_t i = first_run_requests; i < reqs.size(); ++i) {
    if (reqs[i].path.rfind("/blobs/", 0) != 0) continue;
    // A range header looks like bytes=65536-131071. Dropping the six characters of "bytes=" leaves
    // the start, and stoull stops at the dash, giving 65536. A missing header gives an empty
    // string, on which substr throws and fails the test.
    const std::string range = reqs[i].headers["range"];
    EXPECT_GE(std::stoull(range.substr(6)), kept) << range;
  }
}

TEST(HubProgressTest, ReportsStartTotalAndFinish) {
  auto emitter = std::make_shared<TimedEmitter>();
  auto state = std::make_shared<HubProgressState>();
  // An interval of one hour silences the periodic reports, so what remains are those sent for a
  // reason other than time.
  HubProgress p(emitter, "m", state, std::chrono::hours(1));
  p.init(0, "f");
  p.update(0);
  p.finish();
  auto e = emitter->events();
  ASSERT_EQ(e.size(), 2u);
  // A total of 0 yields 0.0 percent and not the result of a division by zero. The keys come out in
  // alphabetical order, as nlohmann::json sorts them.
  EXPECT_EQ(e[0].payload.dump(), R"({"downloaded":0,"model_id":"m","percentage":0.0,"total":0})");
  emitter->clear();
  p.init(100, "f");
  p.update(40);   // within the interval: silent
  p.update(60);   // reaches the total: sent
  p.update(20);   // more than announced: still at or past the total, so sent
  p.finish();
  e = emitter->events();
  // init, the two updates at or past the total, and finish. The updates are increments: 40 + 60 =
  // 100, then 120. At the end the total is raised to the 120 that arrived, so the percentage is
  // 100 and not 120.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[1].payload["downloaded"], 100);
  EXPECT_EQ(e[2].payload["downloaded"], 120);
  EXPECT_EQ(e[3].payload["downloaded"], 120);
  EXPECT_EQ(e[3].payload["total"], 120);
  EXPECT_DOUBLE_EQ(e[3].payload["percentage"].get<double>(), 100.0);
  // The slash in a revision is escaped, as the revision must stay one path segment, while those in
  // the repository and file name are kept.
  EXPECT_EQ(hub_resolve_url("http://h", {"a/b", "refs/pr/1", "x/y.gguf"}), "http://h/a/b/resolve/refs%2Fpr%2F1/x/y.gguf");
}

// The stall watchdog measures idleness on the download's clock: steady progress keeps an attempt
// alive however long it runs, and a silence longer than the limit ends it.
TEST(StallWatchdog, CancelsOnlyASilenceLongerThanTheLimit) {
  using namespace std::chrono_literals;
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "progressing");
    FakeClock clock;
    DownloadTimings t;
    t.clock = &clock;
    t.watchdog_interval = 5s;
    t.stall_limit = 60s;
    auto state = std::make_shared<HubProgressState>();
    {
      std::lock_guard lock(state->mu);
      // Idleness is counted from this time stamp, so it has to start on the fake clock before the
      // watchdog does.
      state->last_progress = clock.now();
    }
    CancellationToken attempt, stop;
    std::thread watchdog([&] { download_stall_watchdog(attempt, stop, state, t); });
    if (silent) {
      // Advancing before the watchdog waits on the clock could let the jump go unnoticed; 61 s is
      // just past the limit of 60 s.
      clock.await_waiting();
      clock.advance(61s);
      EXPECT_TRUE(attempt.wait_for(20s));  // a real bound: the watchdog answers the advance at once
    } else {
      // 200 s is more than three times the limit, yet the stamp lags the clock by 5 s at most.
      for (int i = 0; i < 40; ++i) {  // 200 s of downloading, progress every 5 s
        clock.advance(5s);
        std::lock_guard lock(state->mu);
        state->last_progress = clock.now();
      }
    }
    // In the progressing case this is what ends the watchdog. The join must come before the tokens
    // and the clock leave scope, as the thread refers to them.
    stop.cancel();
    watchdog.join();
    EXPECT_EQ(attempt.is_cancelled(), silent);
  }
}

}  // namespace
}  // namespace velto::models::testing
