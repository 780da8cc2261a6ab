// The worker role in a real child process: the fake worker executable runs the real worker loop
// over a scripted engine, fed frames on its standard input.
#include "engine_supervisor/worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "engine_supervisor/frames.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto::engine_supervisor {
namespace {

using testing_support::ProcessOptions;
using testing_support::run_process;

// What one child left behind. Both helpers report a child that was killed by a signal or never ran
// to an exit as something other than 0, so the -1 default cannot pass for a clean end.
struct WorkerRun {
  int exit_code = -1;
  std::vector<Response> responses;
  std::string err;
};

// Hands the child all its input at once and then decodes everything it wrote. As the input closes
// without waiting for answers, the worker may end before it has answered every frame, so callers
// can rely on an upper bound of responses, not an exact count.
WorkerRun run_worker(const std::string& stdin_bytes, std::map<std::string, std::optional<std::string>> env = {},
                     std::vector<std::string> extra_args = {}) {
  ProcessOptions options;
  options.stdin_text = stdin_bytes;
  options.env = std::move(env);
  std::vector<std::string> argv{VELTO_FAKE_WORKER_PATH, "--transcribe-worker"};
  for (auto& a : extra_args) argv.push_back(a);
  auto result = run_process(argv, options);
  WorkerRun out;
  out.exit_code = result.exit_code;
  out.err = result.err;
  MemoryByteSource in(result.out);
  while (true) {
    auto frame = read_response_frame(in);
    if (frame.kind != FrameRead<Response>::Kind::Message) {
      // A broken frame fails the test here with the decoder's message, but the loop still ends
      // normally and the responses decoded so far are returned.
      EXPECT_EQ(frame.kind, FrameRead<Response>::Kind::End) << frame.error;
      break;
    }
    out.responses.push_back(std::move(*frame.message));
  }
  return out;
}

extern "C" char** environ;

// Talks to a worker child one request at a time, since the worker ends at once when its input
// closes, abandoning whatever it had not answered yet.
WorkerRun converse(std::vector<std::pair<Request, std::vector<float>>> requests,
                   std::map<std::string, std::optional<std::string>> env = {}, std::vector<std::string> args = {}) {
  // Index 0 is the read end and 1 the write end. The names are the child's view: it reads `in` and
  // writes `out` and `err`.
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child. Without it the child would
  // inherit the write end of its own input and would not see end of file when the parent closes
  // in[1].
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  std::vector<std::string> argv_s{VELTO_FAKE_WORKER_PATH, "--transcribe-worker"};
  for (auto& a : args) argv_s.push_back(a);
  std::map<std::string, std::string> env_map;
  // Splits at the first '=' only, so "A=b=c" gives the key A and the value "b=c".
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    env_map[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  // A log level set in the shell that runs the tests must not change the child's error output.
  // This comes before the overrides, so a test can still set the variable itself.
  env_map.erase("NODRA_TRANSCRIBE_WORKER_LOG");
  // An override with a value sets the variable, and one without a value removes it from the
  // child's environment.
  for (auto& [k, v] : env) {
    if (v) env_map[k] = *v;
    else env_map.erase(k);
  }
  std::vector<std::string> env_s;
  for (auto& [k, v] : env_map) env_s.push_back(k + "=" + v);
  // posix_spawn wants arrays of mutable C strings ending in a null pointer. These pointers lead
  // into argv_s and env_s, so neither vector may change from here until the spawn.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies at 0, 1 and 2 do not carry the close-on-exec flag, so they are the pipe ends that
  // survive into the worker.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop the child's ends. While it held a write end of `out` or `err` itself,
  // reading them would never reach end of file.
  close(in[0]), close(out[1]), close(err[1]);

  WorkerRun run;
  FdByteSource responses(out[0]);
  for (const auto& [request, samples] : requests) {
    // The next request is written only after the previous answer was read. A failed write or a
    // missing answer ends the exchange early, which the tests notice by the number of responses.
    if (!write_all(in[1], *encode_request_frame(request, samples)).ok()) break;
    auto frame = read_response_frame(responses);
    if (frame.kind != FrameRead<Response>::Kind::Message) break;
    run.responses.push_back(std::move(*frame.message));
  }
  // Closing the input is what makes the worker end, so it has to come before waitpid, or parent
  // and child would wait for each other.
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  char buf[4096];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) run.err.append(buf, static_cast<size_t>(n));
  close(err[0]);
  close(out[0]);
  return run;
}

// Another kind of response is rendered instead of throwing, so a failed comparison shows what the
// worker really answered.
std::string error_text(const Response& r) {
  auto* e = std::get_if<ErrorResponse>(&r);
  return e ? e->message : "not an error: " + debug_render(r);
}

class WorkerRole : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  // Built from `dir`, which therefore has to be declared first: members are initialized in
  // declaration order.
  std::string model = (dir.path() / "model.gguf").string();
  void SetUp() override { testing_support::write_file(model, "weights"); }
};

TEST_F(WorkerRole, HelloLoadAndRun) {
  // The run before any load must be refused without harming the worker, since the load and run
  // after it have to succeed in the same process.
  auto run = converse({{HelloRequest{false}, {}},
                       {HelloRequest{true}, {}},
                       {RunRequest{}, {0.1f}},
                       {LoadRequest{model, WorkerBackend::Auto, {}}, {}},
                       {RunRequest{}, std::vector<float>(1600, 0.0f)}},
                      {{"FAKE_ENGINE", "gpu"}});
  ASSERT_EQ(run.responses.size(), 5u) << run.err;
  // The flag in HelloRequest decides whether the answer carries the device list: absent for false,
  // filled for true.
  EXPECT_FALSE(std::get<HelloResponse>(run.responses[0]).devices);
  const auto& devices = *std::get<HelloResponse>(run.responses[1]).devices;
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].key, R"(["cpu","name","CPU"])");
  EXPECT_EQ(devices[1].key, R"(["vulkan","id","0000:01:00.0"])");
  EXPECT_EQ(devices[1].index, 1u);
  EXPECT_EQ(error_text(run.responses[2]), "no model loaded");
  const auto& info = std::get<LoadedResponse>(run.responses[3]).info;
  EXPECT_EQ(info.arch, "fake");
  EXPECT_EQ(info.device, "Fake GPU");
  EXPECT_TRUE(info.on_gpu);
  EXPECT_TRUE(info.supports_initial_prompt);
  EXPECT_EQ(info.capabilities.languages, (std::vector<std::string>{"en", "de"}));
  // The fake engine puts the number of samples in its text, so 1600 shows that all samples of the
  // request arrived.
  EXPECT_EQ(std::get<TranscriptResponse>(run.responses[4]).transcript.text, "gpu:1600");
  EXPECT_EQ(run.exit_code, 0);
}

TEST_F(WorkerRole, CpuOnlyWorkerLogsItsMaskAndReportsTheDeviceName) {
  // The engine offers a GPU and the load asks for Auto, so the CPU result comes from --cpu-only
  // alone. The odd spelling of the level shows that case does not matter.
  auto run = converse({{LoadRequest{model, WorkerBackend::Auto, {}}, {}}},
                      {{"FAKE_ENGINE", "gpu"}, {"NODRA_TRANSCRIBE_WORKER_LOG", "DeBuG"}}, {"--cpu-only"});
  ASSERT_EQ(run.responses.size(), 1u) << run.err;
  const auto& info = std::get<LoadedResponse>(run.responses[0]).info;
  EXPECT_FALSE(info.on_gpu);
  EXPECT_EQ(info.device, "CPU");  // the name stands in for an empty description
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // the D of DEBUG is one.
  EXPECT_NE(run.err.find("\x01" "DEBUG\tnodra_app_lib::engine_supervisor::worker\tsonvex allowed backends: 0x1\n"),
            std::string::npos)
      << run.err;

  // Only the exact level names count; anything else is info.
  auto quiet = converse({{HelloRequest{false}, {}}}, {{"NODRA_TRANSCRIBE_WORKER_LOG", "Warning"}}, {"--cpu-only"});
  EXPECT_EQ(quiet.err.find("allowed backends"), std::string::npos) << quiet.err;
}

TEST_F(WorkerRole, LoadRefusalsLeaveNoModel) {
  struct Case {
    std::string name;
    LoadRequest load;
    std::string error;  // empty: loads
  };
  // With the "gpu" script the device list has three entries, so index 7 is past its end, 1 is the
  // GPU and 2 the accelerator.
  std::vector<Case> cases{
      {"missing file", {"/nonexistent/m.gguf", WorkerBackend::Auto, {}},
       "Failed to load model: model file not found: load /nonexistent/m.gguf: file not found (status 3)"},
      {"index past the list", {model, WorkerBackend::Auto, DeviceSelector::by_index(7)},
       "No compute device with index 7 (see --list-devices)"},
      {"index of an accelerator", {model, WorkerBackend::Auto, DeviceSelector::by_index(2)},
       "Device index 2 (accel) cannot host a model"},
      {"key of a CPU device falls back", {model, WorkerBackend::Auto, DeviceSelector::by_key(R"(["cpu","name","CPU"])")},
       ""},
      {"index of the GPU", {model, WorkerBackend::Vulkan, DeviceSelector::by_index(1)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a loaded model. The last request then shows that a refused load also
    // drops the earlier model instead of keeping it in use.
    auto run = converse({{LoadRequest{model, WorkerBackend::Auto, {}}, {}}, {c.load, {}}, {RunRequest{}, {1.0f}}},
                        {{"FAKE_ENGINE", "gpu"}});
    ASSERT_EQ(run.responses.size(), 3u) << run.err;
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<LoadedResponse>(run.responses[1])) << error_text(run.responses[1]);
      EXPECT_TRUE(std::holds_alternative<TranscriptResponse>(run.responses[2]));
    } else {
      EXPECT_EQ(error_text(run.responses[1]), c.error);
      EXPECT_EQ(error_text(run.responses[2]), "no model loaded");
    }
  }
  // The CPU key loads without an error, so the fallback to automatic selection can be seen only in
  // the warning it logs.
  auto fallback = converse({{LoadRequest{model, WorkerBackend::Auto, DeviceSelector::by_key("[\"cpu\",\"name\",\"CPU\"]")}, {}}},
                           {{"FAKE_ENGINE", "gpu"}});
  EXPECT_NE(fallback.err.find("\x01WARN\tnodra_app_lib::engine_supervisor::worker\tStored transcribe GPU device "
                              "'[\"cpu\",\"name\",\"CPU\"]' is no longer available; using automatic device selection"),
            std::string::npos)
      << fallback.err;
}

TEST_F(WorkerRole, StreamingSession) {
  std::vector<float> chunk(3200, 0.0f);
  // Walks through the stream's states: feeding before a stream is open, a run refused while one is
  // active, then closing by finalize and by reset, each followed by a request that needs an open
  // stream.
  auto run = converse({{FeedRequest{}, chunk},
                       {LoadRequest{model, WorkerBackend::Auto, {}}, {}},
                       {StreamBeginRequest{}, {}},
                       {FeedRequest{}, chunk},
                       {RunRequest{}, chunk},
                       {FeedRequest{}, chunk},
                       {FinalizeRequest{true}, {}},
                       {FeedRequest{}, chunk},
                       {StreamBeginRequest{}, {}},
                       {StreamResetRequest{}, {}},
                       {FinalizeRequest{false}, {}}});
  ASSERT_EQ(run.responses.size(), 11u) << run.err;
  EXPECT_EQ(error_text(run.responses[0]), "no active stream");
  EXPECT_TRUE(std::holds_alternative<OkResponse>(run.responses[2]));
  const auto& fed = std::get<FedResponse>(run.responses[3]);
  EXPECT_EQ(fed.update.input_received_ms, 200);
  ASSERT_TRUE(fed.text);
  EXPECT_EQ(fed.text->tentative, "heard 3200");
  EXPECT_EQ(error_text(run.responses[4]), "a stream is active; finalize or reset it first");
  EXPECT_EQ(std::get<FedResponse>(run.responses[5]).update.revision, 2);  // the stream stayed open
  const auto& fin = std::get<FinalizedResponse>(run.responses[6]);
  EXPECT_TRUE(fin.update.is_final);
  // Two accepted feeds of 3200 samples make 6400. The chunk sent with the refused run in between
  // is not counted.
  EXPECT_EQ(fin.text.committed, "heard 6400");
  EXPECT_EQ(fin.language, "en");
  EXPECT_EQ(error_text(run.responses[7]), "no active stream");
  EXPECT_TRUE(std::holds_alternative<OkResponse>(run.responses[8]));
  EXPECT_TRUE(std::holds_alternative<OkResponse>(run.responses[9]));
  EXPECT_EQ(error_text(run.responses[10]), "no active stream");
}

// A load between the two hellos still succeeds, and the second hello repeats the first one's error
// rather than reporting success.
TEST_F(WorkerRole, BackendFailureIsAnsweredToEveryHello) {
  auto run = converse({{HelloRequest{false}, {}}, {LoadRequest{model, WorkerBackend::Auto, {}}, {}}, {HelloRequest{true}, {}}},
                      {{"FAKE_ENGINE", "backend_fail"}});
  ASSERT_EQ(run.responses.size(), 3u);
  const std::string expected =
      "Failed to initialize sonvex backends: backend error: init_backends_default: backend error (status 8)";
  EXPECT_EQ(error_text(run.responses[0]), expected);
  EXPECT_TRUE(std::holds_alternative<LoadedResponse>(run.responses[1]));
  EXPECT_EQ(error_text(run.responses[2]), expected);
}

TEST_F(WorkerRole, ExitStatuses) {
  auto hello = *encode_request_frame(HelloRequest{false});
  struct Case {
    std::string name;
    std::string input;
    int exit_code;
    size_t responses;
    std::string err;
  };
  // The byte strings carry an explicit length because they contain zero bytes. The undecodable
  // frame is 14 bytes: a four-byte little-endian length of 6, the six characters of "feed" with
  // its quotes, and four zero bytes. The truncated one stops after two of the four length bytes.
  std::vector<Case> cases{
      {"clean end between frames", hello + hello, 0, 2, ""},
      {"end inside a length field", hello + std::string("\x05\x00", 2), 1, 1,
       "\x01" "ERROR\tnodra_app_lib::engine_supervisor::worker\tProtocol read failed: unexpected end of file\n"},
      {"undecodable request", hello + std::string("\x06\x00\x00\x00\"feed\"\x00\x00\x00\x00", 14), 1, 1,
       "Protocol read failed: unknown variant `feed`"},
      {"long run abandoned at end of input", *encode_request_frame(LoadRequest{model, WorkerBackend::Auto, {}}) +
                                                 *encode_request_frame(RunRequest{}, std::vector<float>(16, 0.f)),
       0, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_worker(c.input, {{"FAKE_ENGINE", "slow_run"}});
    EXPECT_EQ(run.exit_code, c.exit_code);
    // The reader may end the process before the loop answered what came first.
    EXPECT_LE(run.responses.size(), c.responses);
    // An empty expected text is found in any output, so cases without one do not check the error
    // output.
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

TEST(WorkerLog, RecordsAreTaggedLinesAndLevelsParse) {
  // Each line of a message becomes a record of its own with the full prefix. The carriage return
  // is dropped, and the final newline adds no empty record.
  EXPECT_EQ(worker_log_lines(log::Level::Warn, "t", "one\r\ntwo\n"), "\x01WARN\tt\tone\n\x01WARN\tt\ttwo\n");
  EXPECT_EQ(worker_log_lines(log::Level::Info, "t", ""), "");
  EXPECT_EQ(worker_log_level("TRACE"), log::Level::Trace);
  EXPECT_EQ(worker_log_level("off"), log::Level::Off);
  EXPECT_EQ(worker_log_level("Warning"), log::Level::Info);
  // A null pointer, which is what getenv gives for an unset variable, means info.
  EXPECT_EQ(worker_log_level(nullptr), log::Level::Info);
}

}  // namespace
}  // namespace velto::engine_supervisor
