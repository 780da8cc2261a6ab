// A worker process for tests: the real worker loop over a scripted fake engine, or one of a few
// misbehaving peers chosen by FAKE_WORKER_MODE.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine_supervisor/frames.h"
#include "engine_supervisor/testing/fake_engine.h"
#include "engine_supervisor/worker.h"

using namespace velto::engine_supervisor;

namespace {

[[noreturn]] void sleep_forever() {
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Answers every request with `answer` until standard input ends, then lingers or exits.
[[noreturn]] void answer_all(const Response& answer, bool linger) {
  FdByteSource in(0);
  while (true) {
    auto frame = decode_request_frame(in);
    if (frame.kind != FrameRead<DecodedRequest>::Kind::Message) break;
    (void)encode_response_frame(1, answer);
  }
  if (linger) sleep_forever();
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const char* mode_env = std::getenv("FAKE_WORKER_MODE");
  std::string mode = mode_env ? mode_env : "";
  if (mode == "exit3") {
    std::fputs("native: starting\nnative: out of cheese\n", stderr);
    return 3;
  }
  if (mode == "exit3_quiet") return 3;
  if (mode == "omp_env") {
    // Shows the OpenMP wait settings the worker was started with (as a crash's last words).
    for (const char* name : {"GOMP_SPINCOUNT", "OMP_WAIT_POLICY"}) {
      const char* v = std::getenv(name);
      std::fprintf(stderr, "%s=%s\n", name, v != nullptr ? v : "(unset)");
    }
    return 3;
  }
  if (mode == "no_backtrace_env") {
    const char* v = std::getenv("GGML_NO_BACKTRACE");
    std::fprintf(stderr, "GGML_NO_BACKTRACE=%s\n", v != nullptr ? v : "(unset)");
    return 3;
  }
  if (mode == "orphan") {
    // Leaves a process of its own behind, holding the error pipe, and dies as an abort does.
    const pid_t orphan = ::fork();
    if (orphan == 0) sleep_forever();
    std::fprintf(stderr, "orphan %d\n", static_cast<int>(orphan));
    std::fflush(stderr);
    std::abort();
  }
  if (mode == "silent") sleep_forever();
  if (mode == "hello_ok") answer_all(OkResponse{}, false);
  if (mode == "hello_error") answer_all(ErrorResponse{"Failed to initialize sonvex backends: nope"}, false);
  if (mode == "linger") answer_all(HelloResponse{}, true);
  if (mode == "junk") {
    (void)write_all(1, std::string("\x05\x00\x00\x00junk!\x00\x00\x00\x00", 13));
    sleep_forever();
  }
  if (mode == "truncated") {
    (void)write_all(1, std::string("\x05\x00", 2));
    return 0;
  }
  if (mode == "close_stdout") {
    ::close(1);
    sleep_forever();
  }
  if (mode.rfind("spam", 0) == 0) {
    int n = std::atoi(mode.c_str() + 4);
    for (int i = 1; i <= n; ++i) std::fprintf(stderr, "native line %d\n", i);
    std::fputs("\x01WARN\tengine\tloading\n", stderr);
    return 3;
  }
  testing::FakeEngine engine(testing::parse_flags(std::getenv("FAKE_ENGINE")));
  return run_worker_process(engine, args);
}
