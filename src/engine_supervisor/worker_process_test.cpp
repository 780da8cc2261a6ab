// The worker handle against real child processes: the fake worker executable, well-behaved or
// scripted to misbehave.
#include "engine_supervisor/worker_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_supervisor/frames.h"
#include "engine_supervisor/testing/log_capture.h"
#include "support/temp_dir.h"

namespace velto::engine_supervisor {
namespace {

using namespace std::chrono_literals;

// Each test gets its own WorkerLaunch by value, so it can change a timing, the program or the
// identity afterwards without touching other tests. `env` entries pick the fake worker's
// behaviour, such as "FAKE_WORKER_MODE=exit3".
WorkerLaunch fake_launch(std::vector<std::string> env = {}) {
  WorkerLaunch launch;
  launch.executable = VELTO_FAKE_WORKER_PATH;
  launch.extra_env = std::move(env);
  launch.timings.hello_timeout = 5s;
  // Only a bound: the wait ends as soon as the worker's error pipe closes.
  launch.timings.reap_stderr_wait = 5s;
  launch.timings.reap_exit_wait = 1s;
  // ShutdownKillsAWorkerThatLingers expects this value spelled out in a log line ("within 500ms"),
  // so a change here must be made there too.
  launch.timings.shutdown_wait = 500ms;
  return launch;
}

// A duration is printed in the largest unit that it fills at least once, with the fraction kept
// and trailing zeros dropped: 2500ms becomes "2.5s", while 300ms stays below one second and keeps
// its unit.
TEST(TextForms, DurationsAndWaitStatuses) {
  EXPECT_EQ(format_duration(60s), "60s");
  EXPECT_EQ(format_duration(2500ms), "2.5s");
  EXPECT_EQ(format_duration(300ms), "300ms");
  EXPECT_EQ(format_duration(1500us), "1.5ms");
  // The two escaped bytes are the UTF-8 form of the micro sign. The escape ends before "s" because
  // that is not a hexadecimal digit.
  EXPECT_EQ(format_duration(2us), "2\xC2\xB5s");
  EXPECT_EQ(format_duration(7ns), "7ns");
  // Nothing is rounded away: one nanosecond over a second shows all nine decimals.
  EXPECT_EQ(format_duration(std::chrono::nanoseconds(1'000'000'001)), "1.000000001s");
  // These are raw waitpid statuses as Linux lays them out: the exit code sits in the second byte,
  // so 3 << 8 is exit code 3. The low seven bits hold the signal and 0x80 marks a core dump, so
  // SIGABRT | 0x80 is 6 plus that flag.
  EXPECT_EQ(wait_status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(wait_status_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(wait_status_text(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
  EXPECT_EQ(WorkerError::timed_out(60s).to_string(), "transcription worker did not respond within 60s");
  EXPECT_EQ(WorkerError::crashed("exit status: 3").to_string(), "transcription worker crashed (exit status: 3)");
  EXPECT_EQ(WorkerError::spawn("boom").to_string(), "failed to start transcription worker: boom");
}

TEST(TextForms, WorkerErrorsKeepTheirTextAndGainACode) {
  struct Case {
    WorkerError error;
    ErrorCode code;
  } cases[] = {
      {WorkerError::spawn("boom"), ErrorCode::Unavailable},
      {WorkerError::failed("Failed to load model: x"), ErrorCode::Unknown},
      {WorkerError::crashed("signal: 9 (SIGKILL)"), ErrorCode::Internal},
      {WorkerError::timed_out(5s), ErrorCode::TimedOut},
      {WorkerError::cancelled(), ErrorCode::Cancelled},
  };
  for (const auto& c : cases) {
    Error e = c.error.to_error();
    // The message must equal the whole to_string() form, not the bare `text` field: a Spawn error
    // with "boom" gives "failed to start transcription worker: boom".
    EXPECT_EQ(e.message, c.error.to_string());
    EXPECT_EQ(e.code, c.code) << e.message;
  }
}

TEST(StderrForwarding, RecordsAndNativeLines) {
  testing::LogCapture logs;
  StderrTail tail;
  struct Case {
    std::string raw;
    log::Level level;
    std::string message;
  };
  // A worker record is a 0x01 byte, level, tab, target, tab, message. An unknown level falls back
  // to Info, and only the first two tabs split, so later ones stay in the message. A marked line
  // without the tabs is logged whole as native output, a trailing carriage return is dropped, and
  // an invalid UTF-8 byte becomes the replacement character.
  std::vector<Case> cases{
      {"\x01WARN\tengine\tloading", log::Level::Warn, "[engine] loading"},
      {"\x01verbose\tengine\tloading", log::Level::Info, "[engine] loading"},
      {"\x01WARN\tengine\ta\tb", log::Level::Warn, "[engine] a\tb"},
      {"\x01WARN engine", log::Level::Info, "\x01WARN engine"},
      {"plain\r", log::Level::Info, "plain"},
      {"bad \xff byte", log::Level::Info, "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) forward_worker_stderr_line(c.raw, tail);
  auto records = logs.records();
  // This has to stop the test on a mismatch, because the loop below indexes `records` with the
  // positions of `cases`.
  ASSERT_EQ(records.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(records[i].level, cases[i].level) << i;
    EXPECT_EQ(records[i].message, cases[i].message) << i;
    EXPECT_EQ(records[i].target, "transcribe_worker");
  }
  MutexLock lock(tail.mu);
  // Worker records land in the tail as well as native lines, so both kinds use up its 64 places.
  EXPECT_EQ(tail.lines.size(), cases.size());
}

TEST(StderrForwarding, TailKeepsTheLast64Lines) {
  StderrTail tail;
  for (int i = 1; i <= 65; ++i) tail.push("line " + std::to_string(i));
  MutexLock lock(tail.mu);
  ASSERT_EQ(tail.lines.size(), 64u);
  EXPECT_EQ(tail.lines.front(), "line 2");
  EXPECT_EQ(tail.lines.back(), "line 65");
}

TEST(WorkerSpawn, MisbehavingWorkers) {
  // `text` must match the error exactly, while `logged` is only searched for in the captured log;
  // an empty `logged` means the log is not checked. A crash text ends with the last native line if
  // there was one, as exit3 and exit3_quiet show.
  struct Case {
    std::string mode;
    WorkerError::Kind kind;
    std::string text;
    std::string logged;
  };
  std::vector<Case> cases{
      {"exit3", WorkerError::Kind::Crashed, "transcription worker crashed (exit status: 3: native: out of cheese)",
       "died: exit status: 3. Native output before exit:\nnative: starting\nnative: out of cheese"},
      {"exit3_quiet", WorkerError::Kind::Crashed, "transcription worker crashed (exit status: 3)",
       "died: exit status: 3"},
      {"silent", WorkerError::Kind::Timeout, "transcription worker did not respond within 300ms",
       "did not answer hello within 300ms; killed it"},
      {"hello_ok", WorkerError::Kind::Failed, "unexpected transcription worker response: Ok", ""},
      {"hello_error", WorkerError::Kind::Failed, "Failed to initialize sonvex backends: nope", ""},
      {"junk", WorkerError::Kind::Crashed,
       "transcription worker crashed (unresponsive after closing its output; killed)",
       "Transcription worker protocol error: expected value at line 1 column 1"},
      {"truncated", WorkerError::Kind::Crashed, "transcription worker crashed (exit status: 0)",
       "Transcription worker protocol error: unexpected end of file"},
      {"close_stdout", WorkerError::Kind::Crashed,
       "transcription worker crashed (unresponsive after closing its output; killed)", ""},
      {"spam70", WorkerError::Kind::Crashed, "transcription worker crashed (exit status: 3: native line 70)",
       "Native output before exit:\nnative line 8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A fresh capture and a fresh EngineShared for each case keep a log line or a device list from
    // an earlier mode from satisfying a later one.
    testing::LogCapture logs;
    EngineShared shared;
    auto launch = fake_launch({"FAKE_WORKER_MODE=" + c.mode});
    // The expected error and log texts for this mode both name 300ms, so they depend on this
    // override of the 5s default from fake_launch.
    if (c.mode == "silent") launch.timings.hello_timeout = 300ms;
    auto w = WorkerProcess::spawn(shared, false, true, launch);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind, c.kind);
    EXPECT_EQ(w.error().to_string(), c.text);
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.has(c.logged)) << logs.dump();
    }
    // The device list was asked for in every case, yet a start that fails must leave the shared
    // cache empty.
    EXPECT_FALSE(shared.device_cache);
  }
}

// Clears this process's OpenMP wait settings (the test runner sets one) while it lives, so a
// case decides alone what the worker inherits.
class WorkerOmpEnvCleared {
 public:
  // The value is copied into a string before unsetenv, since the pointer from getenv need not stay
  // valid after it. An empty optional records that the variable was not set, which differs from
  // being set to an empty value.
  WorkerOmpEnvCleared() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(v != nullptr ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // Entry i of `saved_` belongs to entry i of `kNames`, an order the constructor sets up. Copying
  // is deleted so that the old values are put back just once.
  ~WorkerOmpEnvCleared() {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) ::setenv(kNames[i], saved_[i]->c_str(), 1);
    }
  }
  WorkerOmpEnvCleared(const WorkerOmpEnvCleared&) = delete;
  WorkerOmpEnvCleared& operator=(const WorkerOmpEnvCleared&) = delete;

 private:
  static constexpr const char* kNames[] = {"GOMP_SPINCOUNT", "OMP_WAIT_POLICY"};
  std::vector<std::optional<std::string>> saved_;
};

// The worker's OpenMP threads spin only briefly at barriers unless the user chose a wait policy.
TEST(WorkerSpawn, ShortOpenMpSpinUnlessTheUserChoseAWaitPolicy) {
  // This must be a named object that outlives the spawns below: the child inherits this process's
  // environment, and the destructor puts the old values back.
  const WorkerOmpEnvCleared cleared;
  struct Case {
    std::vector<std::string> env;
    std::string expected;
  };
  // Setting either variable switches the default off: with OMP_WAIT_POLICY=active no spin count is
  // added, and a spin count of 5 is passed on unchanged.
  const std::vector<Case> cases{
      {{}, "GOMP_SPINCOUNT=1000\nOMP_WAIT_POLICY=(unset)"},
      {{"OMP_WAIT_POLICY=active"}, "GOMP_SPINCOUNT=(unset)\nOMP_WAIT_POLICY=active"},
      {{"GOMP_SPINCOUNT=5"}, "GOMP_SPINCOUNT=5\nOMP_WAIT_POLICY=(unset)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    testing::LogCapture logs;
    EngineShared shared;
    std::vector<std::string> env = c.env;
    env.push_back("FAKE_WORKER_MODE=omp_env");
    auto w = WorkerProcess::spawn(shared, false, true, fake_launch(env));
    // This mode never leads to a usable worker. The failed start is what brings the printed
    // variables into the log, as native output before exit.
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(logs.has("Native output before exit:\n" + c.expected)) << logs.dump();
  }
}

// ggml's backtrace printer is switched off in the worker unless the user asked for it.
TEST(WorkerSpawn, TheWorkerStartsWithoutGgmlsBacktracePrinter) {
  testing::LogCapture logs;
  EngineShared shared;
  auto w = WorkerProcess::spawn(shared, false, true, fake_launch({"FAKE_WORKER_MODE=no_backtrace_env"}));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(logs.has("Native output before exit:\nGGML_NO_BACKTRACE=1")) << logs.dump();
}

// A worker that dies leaving a process of its own behind (one that holds its pipes open, as
// ggml's backtrace printers did) does not leave it running: the worker's group goes with it.
TEST(WorkerSpawn, AFailedWorkerTakesWhatItStartedWithIt) {
  // The orphan comes to this process when the worker dies, so its end can be waited for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  testing::LogCapture logs;
  EngineShared shared;
  auto w = WorkerProcess::spawn(shared, false, true, fake_launch({"FAKE_WORKER_MODE=orphan"}));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind, WorkerError::Kind::Crashed);
  // rfind with position 0 is a starts-with test. The text is matched only up to the signal because
  // a core dump note and the last native line may follow it.
  EXPECT_EQ(w.error().to_string().rfind("transcription worker crashed (signal: 6 (SIGABRT)", 0), 0u)
      << w.error().to_string();
  const auto said = logs.find("Native output before exit:\norphan ");
  ASSERT_EQ(said.size(), 1u) << logs.dump();
  const std::string& text = said[0].message;
  // 7 is the length of "orphan ". atoi gives 0 when no number follows, and the check below must
  // stop that, since waitpid and kill treat pid 0 as this process's own group.
  const pid_t orphan = std::atoi(text.c_str() + text.find("orphan ") + 7);
  ASSERT_GT(orphan, 0);
  // Its end is the event; the patience only turns a process left running into a failure.
  int status = 0;
  pid_t reaped = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // With WNOHANG, 0 means still running, the pid means ended and reaped, and -1 means an error
  // such as not being our child. Either of the last two ends the loop.
  while ((reaped = ::waitpid(orphan, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Ends a leftover process so it does not outlive the test. `reaped` stays 0, so the assertion
  // after this block still fails.
  if (reaped == 0) {
    ::kill(orphan, SIGKILL);
    ::waitpid(orphan, &status, 0);
  }
  ASSERT_EQ(reaped, orphan) << "the worker's process " << orphan << " was still running";
  ASSERT_TRUE(WIFSIGNALED(status));
  // SIGKILL shows that the process was killed along with the group and did not finish by itself.
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(WorkerSpawn, HelloFillsTheDeviceCacheAndLogsChanges) {
  testing::LogCapture logs;
  EngineShared shared;
  {
    auto w = WorkerProcess::spawn(shared, false, false, fake_launch({"FAKE_ENGINE=gpu"}));
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    w->shutdown();
  }
  EXPECT_FALSE(shared.devices());  // no list asked for
  // The first round fills the empty cache and the second finds the same three devices. Neither
  // counts as a change, so nothing is logged until the CPU-only start cuts the list from three to
  // one.
  for (int i = 0; i < 2; ++i) {
    auto w = WorkerProcess::spawn(shared, false, true, fake_launch({"FAKE_ENGINE=gpu"}));
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    w->shutdown();
  }
  ASSERT_TRUE(shared.devices());
  EXPECT_EQ(shared.devices()->size(), 3u);
  EXPECT_FALSE(logs.has("compute devices changed"));
  auto cpu = WorkerProcess::spawn(shared, true, true, fake_launch({"FAKE_ENGINE=gpu"}));
  ASSERT_TRUE(cpu.ok());
  cpu->shutdown();
  EXPECT_EQ(shared.devices()->size(), 1u);
  EXPECT_TRUE(logs.has("sonvex compute devices changed: [CPU (cpu)]")) << logs.dump();
  // The worker inherits the application's level and its records come back under their target.
  EXPECT_TRUE(logs.has("[nodra_app_lib::engine_supervisor::worker] sonvex allowed backends: 0x1")) << logs.dump();
  EXPECT_TRUE(logs.has("Started CPU-only transcription worker (pid "));
}

TEST(WorkerSpawn, ReplacedExecutableIsRefused) {
  testing_support::TempDir dir;
  auto exe = dir.path() / "velto";
  // The test works on a private copy, so replacing it leaves the shared fake worker alone.
  std::filesystem::copy_file(VELTO_FAKE_WORKER_PATH, exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  auto identity = identify_executable(exe);
  ASSERT_TRUE(identity.ok());
  EngineShared shared;
  auto launch = fake_launch();
  launch.executable = exe;
  launch.identity = *identity;
  {
    // With the file untouched the identity check lets the start through, which shows that the
    // later refusal comes from the replacement. The worker is shut down at the end of this block,
    // before its file is swapped.
    auto w = WorkerProcess::spawn(shared, true, false, launch);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
  }
  // An update writes a new file and moves it into place: a new inode.
  std::filesystem::copy_file(exe, dir.path() / "velto.new");
  // The new file was created while the old one still existed, so the two cannot share an inode.
  // The path stays the same, so comparing paths would not notice the swap.
  std::filesystem::rename(dir.path() / "velto.new", exe);
  auto w = WorkerProcess::spawn(shared, true, false, launch);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(),
            "failed to start transcription worker: Velto was updated or moved while it was running; restart Velto");
}

TEST(WorkerExchange, RequestsTimeOutsAndShutdown) {
  testing::LogCapture logs;
  EngineShared shared;
  testing_support::TempDir dir;
  auto model = (dir.path() / "m.gguf").string();
  testing_support::write_file(model, "x");
  auto w = WorkerProcess::spawn(shared, true, false, fake_launch({"FAKE_ENGINE=hang_run"}));
  ASSERT_TRUE(w.ok());
  // True only means the frame was queued for the writer thread; whether the worker accepted the
  // request shows in await_response.
  ASSERT_TRUE(w->send_frame(*encode_request_frame(LoadRequest{model, WorkerBackend::Cpu, {}})));
  auto loaded = w->await_response("model load", 5s);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_TRUE(std::holds_alternative<LoadedResponse>(*loaded));

  // A worker Error answer is a Failed exchange, and the worker stays usable.
  ASSERT_TRUE(w->send_frame(*encode_request_frame(FeedRequest{})));
  auto refused = w->await_response("stream feed", 5s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, WorkerError::Kind::Failed);
  EXPECT_EQ(refused.error().text, "no active stream");

  ASSERT_TRUE(w->send_frame(*encode_request_frame(RunRequest{}, std::vector<float>(10))));
  // The operation name passed here appears in the log line checked below. Running out of time also
  // kills the worker, so this exchange has to come last.
  auto hung = w->await_response("transcription", 200ms);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().to_string(), "transcription worker did not respond within 200ms");
  EXPECT_TRUE(logs.has("did not answer transcription within 200ms; killed it")) << logs.dump();
  w->shutdown();
  // The child was already killed by the timeout, so shutdown finds it ended and does not use up
  // its own wait.
  EXPECT_FALSE(logs.has("did not exit within")) << logs.dump();
}

TEST(WorkerExchange, ShutdownKillsAWorkerThatLingers) {
  testing::LogCapture logs;
  EngineShared shared;
  auto w = WorkerProcess::spawn(shared, false, false, fake_launch({"FAKE_WORKER_MODE=linger"}));
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  uint32_t pid = w->pid();
  w->shutdown();
  EXPECT_TRUE(logs.has(fmt::format("Transcription worker (pid {}) did not exit within 500ms; killing it", pid)))
      << logs.dump();
  // `wait_status` is guarded by `child_mu`. Its being set proves that shutdown reaped the child as
  // well as killing it, and from then on the child is not signalled.
  MutexLock lock(w->control()->child_mu);
  ASSERT_TRUE(w->control()->wait_status);
  EXPECT_EQ(wait_status_text(*w->control()->wait_status), "signal: 9 (SIGKILL)");
}

// The flag starts false, so the first mark and the first clear each flip it and log their reason.
// The repeated calls find it already in the wanted state and stay silent, hence one line of each
// kind.
TEST(GpuMark, OnlyTransitionsAreLogged) {
  testing::LogCapture logs;
  std::atomic<bool> flag{false};
  mark_gpu_unavailable(flag, "first");
  mark_gpu_unavailable(flag, "second");
  clear_gpu_unavailable(flag, "the sonvex accelerator setting changed");
  clear_gpu_unavailable(flag, "again");
  EXPECT_EQ(logs.find("GPU marked unavailable:").size(), 1u);
  EXPECT_TRUE(logs.has("Transcription GPU marked unavailable: first"));
  EXPECT_EQ(logs.find("no longer marked unavailable").size(), 1u);
  EXPECT_TRUE(logs.has("Transcription GPU no longer marked unavailable: the sonvex accelerator setting changed"));
  EXPECT_FALSE(flag.load());
}

}  // namespace
}  // namespace velto::engine_supervisor
