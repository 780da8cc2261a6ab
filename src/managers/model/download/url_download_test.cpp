/*
 * Exercises URL downloads at two levels against the fixture's local server. Most tests call
 * download_model_command, which runs the whole flow with the manager, its cancel tokens, the
 * emitted events and the final file. The table tests call download_url_with_resume directly and
 * look only at the partial file and the returned result. At the upper level an empty return covers
 * both completion and cancellation, so tests also check events or files to tell them apart. Tests
 * that stall the server release it once the download call has returned.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "managers/model/download/download_test_fixture.h"
#include "managers/model/download/url_download.h"
#include "support/log_capture.h"

namespace velto::models::testing {
namespace {

using velto::testing_support::read_file;
using velto::testing_support::write_file;

class UrlDownloadTest : public DownloadFixture {
 protected:
  // Registers a model whose file is <id>.bin in models_dir(), which puts its partial file at
  // <id>.bin.partial. Passing no digest turns verification off for that model.
  ModelInfo url_model(const std::string& id, const std::string& path, std::optional<std::string> sha,
                      bool directory = false) {
    ModelInfo m;
    m.id = id;
    m.name = id;
    m.filename = directory ? id : id + ".bin";
    m.source = UrlSource{hub.base_url() + path, std::move(sha)};
    m.is_directory = directory;
    add_model(m);
    return m;
  }
  // A token is in the map only while a download of that model is running, so this doubles as a
  // test for "in flight". The lock is needed because the download may be on another thread.
  bool has_token(const std::string& id) {
    std::lock_guard lock(manager->cancel_tokens()->mu);
    return manager->cancel_tokens()->tokens.count(id) != 0;
  }
};

TEST_F(UrlDownloadTest, ResumesAfterTheServerDropsTheConnection) {
  const std::string body = payload_bytes(300'000);
  ServedFile f{body};
  // Only the first request is cut off, halfway through the body; the second call is served
  // normally.
  f.drop_first = 1;
  hub.add_file("/m.bin", f);
  auto m = url_model("m", "/m.bin", sha256_hex(body));

  auto first = download_model_command(*manager, "m", options);
  ASSERT_TRUE(first.has_value());
  const auto partial = models_dir() / "m.bin.partial";
  const uint64_t kept = std::filesystem::file_size(partial);
  // Half of 300,000 bytes, so the second run has to ask for "bytes=150000-".
  EXPECT_EQ(kept, body.size() / 2);
  EXPECT_EQ(emitter->named("model-download-failed").size(), 1u);
  EXPECT_FALSE(manager->get_model_info("m")->is_downloading);
  EXPECT_FALSE(has_token("m"));
  // Drops the events of the failed run, so that the checks below see the second run alone.
  emitter->clear();

  EXPECT_EQ(download_model_command(*manager, "m", options), std::nullopt);
  auto reqs = hub.requests();
  EXPECT_EQ(reqs.back().headers["range"], "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(read_file(models_dir() / "m.bin"), body);
  EXPECT_FALSE(std::filesystem::exists(partial));
  auto progress = emitter->named("model-download-progress");
  ASSERT_GE(progress.size(), 2u);
  // The first progress event already counts the bytes kept from the earlier run, so a progress bar
  // does not fall back to zero.
  EXPECT_EQ(progress.front().payload["downloaded"], kept);
  EXPECT_EQ(progress.back().payload["downloaded"], body.size());
  EXPECT_EQ(progress.back().payload["total"], body.size());
  EXPECT_DOUBLE_EQ(progress.back().payload["percentage"].get<double>(), 100.0);
  auto names = emitter->names();
  // Only the order of the last three events is fixed, since the number of progress events before
  // them depends on timing.
  std::vector<std::string> tail(names.end() - 3, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"model-verification-started", "model-verification-completed",
                                            "model-download-complete"}));
  auto record = manager->get_model_info("m");
  EXPECT_TRUE(record->is_downloaded);
  EXPECT_EQ(record->partial_size, 0u);
}

// A link someone planted at the partial file's name is never written through: not a link to an
// outside file (which a resume would have grown), not a dangling one (which a fresh download
// would have created outside), not a second name of an outside file. The name is taken back and
// the download starts afresh into a file of its own.
TEST_F(UrlDownloadTest, APlantedLinkAtThePartialFileIsNeverWrittenThrough) {
  namespace fs = std::filesystem;
  const std::string body = payload_bytes(1 << 20);
  hub.add_file("/linked.bin", ServedFile{body});
  url_model("linked", "/linked.bin", sha256_hex(body));
  const fs::path partial = models_dir() / "linked.bin.partial";
  const fs::path outside = tmp.path() / "outside.txt";
  const fs::path created = tmp.path() / "created-outside.txt";
  struct Case {
    const char* what;
    // Runs after the outside file has been rewritten, because a hard link needs an existing
    // target.
    std::function<void()> plant;
  } cases[] = {
      {"a link to an outside file", [&] { fs::create_symlink(outside, partial); }},
      {"a dangling link", [&] { fs::create_symlink(created, partial); }},
      {"a second name of an outside file", [&] { fs::create_hard_link(outside, partial); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The finished file of the previous case has to go and the manager has to notice, or the next
    // call would find the model present and never look at the planted name.
    fs::remove(models_dir() / "linked.bin");
    manager->update_download_status();
    write_file(outside, "nineteen bytes here");
    c.plant();
    // The request list grows across the cases, so a case proves that it reached the server by
    // comparing against this count.
    const size_t asked_before = hub.requests().size();
    EXPECT_EQ(download_model_command(*manager, "linked", options), std::nullopt);
    // Compared by size first: a grown file is a megabyte of bytes to print.
    EXPECT_EQ(fs::file_size(outside), 19u);
    EXPECT_TRUE(read_file(outside) == "nineteen bytes here");
    // Looks at the name itself, so anything at all created there would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(created)));
    EXPECT_TRUE(read_file(models_dir() / "linked.bin") == body);
    // The planted link must not have been moved to the final name either; reading through it could
    // still show the right bytes.
    EXPECT_EQ(fs::symlink_status(models_dir() / "linked.bin").type(), fs::file_type::regular);
    ASSERT_GT(hub.requests().size(), asked_before);
    // Taking the outside file for a partial one would have produced a request from byte 19.
    EXPECT_EQ(hub.requests().back().headers.count("range"), 0u) << "resumed from the outside file's bytes";
  }
}

TEST_F(UrlDownloadTest, ProgressEventsAreSpacedByTheInterval) {
  const std::string body = payload_bytes(16384 * 40);
  ServedFile f{body};
  // Stretches the transfer over several progress intervals; without the delay it could end before
  // one periodic event was due.
  f.piece_delay = std::chrono::milliseconds(15);
  hub.add_file("/slow.bin", f);
  url_model("slow", "/slow.bin", std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(download_model_command(*manager, "slow", options), std::nullopt);
  // Covers the whole command, not just the transfer, so the limit computed from it errs on the
  // generous side.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  auto progress = emitter->named("model-download-progress");
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front().payload["downloaded"], 0);
  EXPECT_EQ(progress.back().payload["downloaded"], body.size());
  // One at the start, one at the end, and at most one per interval in between.
  EXPECT_LE(progress.size(), 3 + size_t(elapsed / options.timings.progress_interval));
  // Equal neighbours are allowed, because the closing event repeats the count when the last chunk
  // has just been reported.
  for (size_t i = 1; i < progress.size(); ++i)
    EXPECT_GE(progress[i].payload["downloaded"], progress[i - 1].payload["downloaded"]);
  // No digest: nothing verified, nothing announced as verified.
  EXPECT_TRUE(emitter->named("model-verification-started").empty());
  EXPECT_TRUE(emitter->named("model-verification-completed").empty());
}

TEST_F(UrlDownloadTest, StalledBodyFailsAndKeepsThePartialFile) {
  const std::string body = payload_bytes(50'000);
  ServedFile f{body};
  f.stall_first = 1;
  // The server sends 20,000 bytes and then goes silent with the connection still open, so only the
  // chunk timeout can end the wait.
  f.stall_after = 20'000;
  hub.add_file("/s.bin", f);
  url_model("s", "/s.bin", sha256_hex(body));
  // Shortens the stall limit, which the log line below shows as 0.3 s.
  short_stalls();
  testing_support::LogCapture logs;
  auto err = download_model_command(*manager, "s", options);
  hub.release_stalls();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "Could not download s: the server did not answer in time. Try again later.");
  // The caller gets a general sentence, while the technical cause goes to the log; both are pinned
  // here.
  EXPECT_TRUE(logs.contains("Download of s failed (timed out): transfer stalled: no data for 0.3s"));
  // Everything received before the stall was written out and kept, so the next run has 30,000
  // bytes left to fetch.
  EXPECT_EQ(std::filesystem::file_size(models_dir() / "s.bin.partial"), 20'000u);
  // The next run resumes and completes.
  EXPECT_EQ(download_model_command(*manager, "s", options), std::nullopt);
  EXPECT_EQ(read_file(models_dir() / "s.bin"), body);
}

TEST_F(UrlDownloadTest, CancellationEndsQuietlyAndKeepsThePartialFile) {
  const std::string body = payload_bytes(50'000);
  ServedFile f{body};
  f.stall_first = 1;
  f.stall_after = 10'000;
  hub.add_file("/c.bin", f);
  url_model("c", "/c.bin", std::nullopt);
  // The download blocks this thread, so the cancellation has to come from another one.
  std::thread canceller([&] {
    auto written = [&] {
      std::error_code ec;
      // Uses the error code form because the file does not exist until the download has opened it.
      auto n = std::filesystem::file_size(models_dir() / "c.bin.partial", ec);
      return !ec && n >= 10'000;
    };
    // Waits for the token, without which there is nothing to cancel, and for all 10,000 bytes to
    // be on disk, without which the size check at the end would depend on timing. The limit is
    // 2000 rounds of 5 ms, about 10 seconds, after which the cancellation is sent anyway.
    for (int i = 0; i < 2000 && !(has_token("c") && written()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    manager->cancel_download("c");
  });
  auto err = download_model_command(*manager, "c", options);
  canceller.join();
  hub.release_stalls();
  EXPECT_EQ(err, std::nullopt);
  EXPECT_TRUE(emitter->named("model-download-failed").empty());
  // The cancelled event is what tells this ending from a completed download, as the return value
  // is empty for both.
  EXPECT_EQ(emitter->named("model-download-cancelled").size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(models_dir() / "c.bin.partial"), 10'000u);
  EXPECT_FALSE(has_token("c"));
  EXPECT_FALSE(manager->get_model_info("c")->is_downloading);
}

TEST_F(UrlDownloadTest, WrongDigestDeletesTheFileAndReportsCorruption) {
  hub.add_file("/bad.bin", ServedFile{payload_bytes(1000)});
  url_model("bad", "/bad.bin", std::string(64, '0'));
  testing_support::LogCapture logs;
  auto err = download_model_command(*manager, "bad", options);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "Could not download bad: what arrived is not the file that was expected. Try again.");
  EXPECT_TRUE(
      logs.contains("Download of bad failed (corrupt): Download verification failed for model bad: file is corrupt."));
  // Verification works on the partial file and deletes it on a mismatch, so nothing is left to
  // resume from and nothing reaches the final name.
  EXPECT_FALSE(std::filesystem::exists(models_dir() / "bad.bin.partial"));
  EXPECT_FALSE(std::filesystem::exists(models_dir() / "bad.bin"));
  // The started event may have been sent, but completed must appear only after a match.
  EXPECT_TRUE(emitter->named("model-verification-completed").empty());
  auto failed = emitter->named("model-download-failed");
  ASSERT_EQ(failed.size(), 1u);
  // Compares the serialized payload as a whole, so an additional or renamed field fails the test
  // as well.
  EXPECT_EQ(failed[0].payload.dump(), R"({"error":")" + *err + R"(","model_id":"bad"})");
}

TEST_F(UrlDownloadTest, BodyOfUnknownLengthWithoutDigestIsNotTakenAsComplete) {
  ServedFile f{payload_bytes(5000)};
  // With no stated length, the end of the connection is the only sign that the body is over, and a
  // broken transfer looks the same.
  f.send_length = false;
  hub.add_file("/nolen.bin", f);
  url_model("nolen", "/nolen.bin", std::nullopt);
  testing_support::LogCapture logs;
  auto err = download_model_command(*manager, "nolen", options);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "Could not download nolen: the connection broke off before the end. Try again.");
  EXPECT_TRUE(logs.contains("Download of nolen failed (incomplete): download of nolen may be incomplete"));
  // All 5000 bytes did arrive, yet the file must not get its final name, because nothing proves
  // that they are all.
  EXPECT_FALSE(std::filesystem::exists(models_dir() / "nolen.bin"));
}

TEST_F(UrlDownloadTest, FlowRefusalsAndAlreadyPresentModels) {
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {{"no-such-model", "Model not found: no-such-model"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(download_model_command(*manager, c.id, options), c.error);
  }
  ModelInfo local;
  local.id = "local";
  local.filename = "local.gguf";
  add_model(local);
  EXPECT_EQ(download_model_command(*manager, "local", options), "No download source for model");
  // One event for the unknown id and one for the model without a source: refusals before any
  // transfer are announced too.
  EXPECT_EQ(emitter->named("model-download-failed").size(), 2u);

  // The path is not registered with the server, and the request list below shows that it was never
  // asked for.
  url_model("present", "/never-fetched.bin", std::nullopt);
  write_file(models_dir() / "present.bin", "model");
  // A leftover next to a finished model is of no use and is expected to be cleaned up by the call.
  write_file(models_dir() / "present.bin.partial", "stale");
  // Removes the two failure events from above, so that the check for no events covers only this
  // call.
  emitter->clear();
  EXPECT_EQ(download_model_command(*manager, "present", options), std::nullopt);
  EXPECT_TRUE(emitter->events().empty());
  EXPECT_FALSE(std::filesystem::exists(models_dir() / "present.bin.partial"));
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(UrlDownloadTest, SecondConcurrentDownloadIsRefusedAndRefreshKeepsTheLiveState) {
  const std::string body = payload_bytes(40'000);
  ServedFile f{body};
  f.stall_first = 1;
  // Holds the first download in flight after 1000 bytes, which gives the second call something to
  // collide with.
  f.stall_after = 1000;
  hub.add_file("/d.bin", f);
  url_model("d", "/d.bin", std::nullopt);
  std::optional<std::string> first;
  // The thread writes first, so it may be read only after the join.
  std::thread t([&] { first = download_model_command(*manager, "d", options); });
  while (!has_token("d")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // A status refresh looks at the files on disk, where this model is incomplete; it must not clear
  // the flag of a running download.
  manager->update_download_status();
  EXPECT_TRUE(manager->get_model_info("d")->is_downloading);
  auto second = download_model_command(*manager, "d", options);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "A download of model d is already in progress");
  EXPECT_TRUE(has_token("d"));  // the refused start left the first download's token alone
  manager->cancel_download("d");
  t.join();
  hub.release_stalls();
  // Cancelled rather than failed, so the first call returns no error.
  EXPECT_EQ(first, std::nullopt);
  EXPECT_FALSE(has_token("d"));
}

TEST_F(UrlDownloadTest, PartialFilesAgainstWhatIsKnown) {
  const std::string body = payload_bytes(5000);
  const std::string digest = sha256_hex(body);
  ServedFile open_ended{body};
  // Without a length in the headers, an excess can be noticed only while the body is being read.
  open_ended.send_length = false;
  hub.add_file("/k", ServedFile{body});
  hub.add_file("/open", open_ended);
  struct Case {
    std::string name;
    std::string path;
    // Empty means that no partial file is created before the call.
    std::string partial;  // bytes already on disk
    std::optional<uint64_t> size;
    std::optional<std::string> sha;
    std::string error;     // empty: completes with the whole body
    bool requested;        // the server was asked at all
    std::vector<std::string> events;  // non-progress events
  };
  // The sizes decide the path taken. 5000 of 5000 bytes needs no request, 5005 of 5000 is
  // discarded and fetched again, and 5000 with no known size asks for "bytes=5000-" and gets a
  // 416. In the last case 5000 bytes arrive where 4000 were expected.
  std::vector<Case> cases = {
      {"full-size partial is only verified", "/k", body, 5000, digest, "", false,
       {"model-verification-started", "model-verification-completed"}},
      {"partial larger than expected restarts", "/k", body + "extra", 5000, digest, "", true,
       {"model-verification-started", "model-verification-completed"}},
      {"416 with a digest verifies what is there", "/k", body, std::nullopt, digest, "", true,
       {"model-verification-started", "model-verification-completed"}},
      {"416 with nothing known", "/k", body, std::nullopt, std::nullopt,
       "server object ends before the expected size (HTTP 416)", true, {}},
      {"upper-case digest", "/k", "", std::nullopt, std::string(digest.size(), 'A'),
       "Download verification failed for model k: file is corrupt. Please retry.", true,
       {"model-verification-started"}},
      {"more than the expected size", "/open", "", 4000, std::nullopt,
       "server sent more than the expected 4000 bytes", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto partial = tmp.path() / "k.partial";
    // The cases share one path, so what the previous case left must not count as a partial file
    // for this one.
    std::filesystem::remove(partial);
    if (!c.partial.empty()) write_file(partial, c.partial);
    const size_t before = hub.requests().size();
    std::vector<std::string> events;
    auto r = download_url_with_resume({"k", hub.base_url() + c.path, partial, c.size, c.sha},
                                      [&](const DownloadEvent& e) {
                                        if (std::holds_alternative<VerificationStarted>(e)) events.push_back("model-verification-started");
                                        if (std::holds_alternative<VerificationCompleted>(e)) events.push_back("model-verification-completed");
                                      },
                                      CancellationToken(), options.timings);
    EXPECT_EQ(hub.requests().size() > before, c.requested);
    EXPECT_EQ(events, c.events);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      // The result is read at the partial path because download_url_with_resume does not rename
      // it.
      EXPECT_EQ(read_file(partial), body);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      // Each failure in this table means that the bytes on disk are wrong or cannot be confirmed,
      // so the file is deleted. Failures that keep it are in ResumeAnswersAreChecked.
      EXPECT_FALSE(std::filesystem::exists(partial));
    }
  }
}

TEST_F(UrlDownloadTest, SilentServerTimesOutAndCancellationEndsTheWaitForTheHead) {
  ServedFile f{payload_bytes(100)};
  // Withholds the response head from the first two requests, one for each call below.
  f.stall_head_first = 2;
  hub.add_file("/quiet", f);
  const auto partial = tmp.path() / "q.partial";
  options.timings.response_timeout = std::chrono::milliseconds(300);
  auto r = download_url_with_resume({"q", hub.base_url() + "/quiet", partial, std::nullopt, std::nullopt},
                                    [](const DownloadEvent&) {}, CancellationToken(), options.timings);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no response within 0.3s from " + hub.base_url() + "/quiet");

  // Much longer than the 100 ms before the cancellation, so that a timeout cannot be what ends the
  // second wait.
  options.timings.response_timeout = std::chrono::seconds(5);
  CancellationToken cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.cancel();
  });
  r = download_url_with_resume({"q", hub.base_url() + "/quiet", partial, std::nullopt, std::nullopt},
                               [](const DownloadEvent&) {}, cancel, options.timings);
  t.join();
  hub.release_stalls();
  // Cancellation comes back as a successful result with its own outcome, not as an error.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, DownloadOutcome::Cancelled);
}

// The accepted values show that spaces, one plus sign and a start of 0 are allowed. The rejected
// ones fail in turn on the unit, a letter where a digit belongs, a control character and a number
// too long for 64 bits.
TEST(ContentRangeTest, ParsesTheFirstPosition) {
  struct Case {
    std::string value;
    std::optional<uint64_t> start;
  } cases[] = {{"bytes 1000-4999/5000", 1000}, {"  bytes  +7-9/10 ", 7}, {"bytes 0-0/1", 0},
               {"items 1-2/3", std::nullopt}, {"bytes x-2/3", std::nullopt}, {"bytes 1\x01-2/3", std::nullopt},
               {"bytes 99999999999999999999999-1/2", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_content_range_start(c.value), c.start);
  }
}

TEST_F(UrlDownloadTest, ResumeAnswersAreChecked) {
  const std::string body = payload_bytes(5000);
  struct Case {
    std::string name;
    ServedFile file;
    std::optional<uint64_t> expected_size;
    std::string error;        // empty: completes
    // Read only for failing cases. The completing case has false here although its file stays in
    // place, since the finished bytes are at that path.
    bool partial_left;
  };
  ServedFile ignores_range{body};
  ignores_range.honor_range = false;
  ServedFile wrong_start{body};
  // The request asks for bytes from 1000 on, so an answer that claims to start at 0 must not be
  // appended.
  wrong_start.content_range_override = "bytes 0-3999/5000";
  ServedFile missing{body};
  missing.status_override = 404;
  std::vector<Case> cases = {
      {"ignored range restarts", ignores_range, std::nullopt, "", false},
      {"wrong Content-Range", wrong_start, std::nullopt, "server returned Content-Range starting at Some(0), expected 1000",
       false},
      {"404 keeps the partial", missing, std::nullopt, "server returned HTTP 404 Not Found", true},
      {"advertised size differs", ServedFile{body}, 6000, "server advertises 5000 bytes, expected 6000", true},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/r" + std::to_string(n++);
    hub.add_file(path, c.file);
    const auto partial = tmp.path() / (path.substr(1) + ".partial");
    // A correct prefix, so that each outcome depends on the server's answer and not on the bytes
    // already there. The request then carries "bytes=1000-".
    write_file(partial, body.substr(0, 1000));
    auto r = download_url_with_resume({"r", hub.base_url() + path, partial, c.expected_size, std::nullopt},
                                      [](const DownloadEvent&) {}, CancellationToken(), options.timings);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      // For the ignored range this shows that the old bytes were dropped: appending the full body
      // to them would have left 6000 bytes.
      EXPECT_EQ(read_file(partial), body);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      // A 404 says nothing about the bytes already fetched, and the size mismatch (1000 + 4000
      // against 6000) is found before the file is opened, so both keep it. A wrong start position
      // deletes it.
      EXPECT_EQ(std::filesystem::exists(partial), c.partial_left);
    }
  }
}

}  // namespace
}  // namespace velto::models::testing
