/*
 * Drives the listener with real signals, first inside the test process with raise(), then against
 * the built executable with kill(). The in-process cases run the loop on a thread of their own and
 * observe it through a coordinator channel or captured log lines. The last case can only watch the
 * child's log file, so it polls that for each step. Listeners are installed before anything is
 * raised, because the default action of these signals ends the process.
 */
#include "signal_handle/signal_listener.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto::signal_handle {
namespace {

using namespace std::chrono_literals;
using coordinator::CoordinatorMessage;
using coordinator::InputMessage;

// Waits for `expected` inputs however loaded the machine is, then a little longer for any extra
// one that must not come.
std::vector<InputMessage> drain(coordinator::TranscriptionCoordinator::Receiver& rx, size_t expected) {
  using Status = coordinator::TranscriptionCoordinator::Receiver::Status;
  std::vector<InputMessage> out;
  std::optional<CoordinatorMessage> m;
  const auto patient = std::chrono::steady_clock::now() + 20s;
  while (out.size() < expected && rx.recv_until(patient, m) == Status::Value) out.push_back(std::get<InputMessage>(*m));
  // The 100 ms window starts again after each extra input, so a burst of them is collected whole
  // and shows up in the size check.
  while (rx.recv_until(std::chrono::steady_clock::now() + 100ms, m) == Status::Value)
    out.push_back(std::get<InputMessage>(*m));
  return out;
}

// Signals raised before the listener runs are pending together: SIGUSR1 first, repeats coalesced.
TEST(SignalListener, PendingSignalsBecomeOneInputEachInOrder) {
  testing_support::LogCapture logs;
  auto [tx, rx] = Channel<CoordinatorMessage>::make();
  auto coord = std::make_shared<coordinator::TranscriptionCoordinator>(tx);
  auto listener = SignalListener::install();
  // raise() returns after the handler has run, so both flags are set before the thread exists.
  // Three raises must give two inputs, and SIGUSR1 comes first although it was raised second,
  // because run() scans signal numbers upwards.
  raise(SIGUSR2);
  raise(SIGUSR1);
  raise(SIGUSR1);
  std::thread t([&] { listener->run([coord] { return coord; }); });
  auto inputs = drain(rx, 2);
  // The thread is ended before the first ASSERT, which leaves the test on failure: destroying a
  // std::thread that is still joinable terminates the process.
  listener->close();
  t.join();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].binding_id, "transcribe_with_post_process");
  EXPECT_EQ(inputs[0].hotkey_string, "SIGUSR1");
  EXPECT_EQ(inputs[1].binding_id, "transcribe");
  EXPECT_EQ(inputs[1].hotkey_string, "SIGUSR2");
  for (const auto& in : inputs) {
    EXPECT_TRUE(in.is_pressed);
    EXPECT_TRUE(in.synthetic);
    EXPECT_EQ(in.activation, settings::ShortcutActivation::Toggle);
    EXPECT_EQ(in.hold_threshold.count(), 0);
  }
  EXPECT_TRUE(logs.contains("Received SIGUSR1"));
}

TEST(SignalListener, MissingCoordinatorWarnsAfterLoggingTheSignal) {
  testing_support::LogCapture logs;
  auto listener = SignalListener::install();
  std::thread t([&] { listener->run([] { return nullptr; }); });
  // It does not matter whether run() is already in poll(): the flag stays set until the loop takes
  // it.
  raise(SIGUSR2);
  testing_support::eventually([&] { return logs.contains("TranscriptionCoordinator not initialized"); },
                              testing_support::kPatience);
  listener->close();
  t.join();
  auto m = logs.messages();
  auto received = std::find(m.begin(), m.end(), "Received SIGUSR2");
  auto warned = std::find(m.begin(), m.end(), "TranscriptionCoordinator not initialized");
  ASSERT_NE(warned, m.end());
  // If "Received SIGUSR2" was never logged, received equals end(), which is not before warned, so
  // this fails too.
  EXPECT_LT(received, warned);
}

// The real executable: SIGUSR2 reaches the coordinator and the dictation start, which refuses to
// record without a model.
TEST(SignalListener, RealExecutableStartsADictationOnSigusr2) {
  testing_support::TempDir dir;
  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  // Everything the child needs is prepared before fork: only async-signal-safe calls follow it.
  // No display and no sound server: this run must not reach the desktop it runs on.
  testing_support::ChildEnvironment env({{"XDG_DATA_HOME", dir.path().string()},
                                         {"VELTO_LOG", "debug"},
                                         {"DISPLAY", std::nullopt},
                                         {"PULSE_SERVER", "unix:" + (dir.path() / "no-sound-server").string()}});
  const std::string exe = testing_support::velto_executable().string();
  const char* argv[] = {exe.c_str(), "--start-hidden", "--debug", nullptr};
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execve(exe.c_str(), const_cast<char* const*>(argv), env.envp());
    // Reached only when execve() fails. _exit() skips the exit handlers and stream buffers the
    // child inherited from the test process.
    _exit(127);
  }
  close(out_pipe[1]);
  auto read_log = [&] {
    std::string all;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      if (e.path().filename() == "velto.log") {
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
      }
    return all;
  };
  bool ready = false;
  // Up to 1000 sleeps of 10 ms, so about ten seconds plus the time spent reading the log.
  for (int i = 0; i < 1000 && !ready; ++i) {
    // SIGUSR2 sent before this line appears could kill the child instead of reaching a handler.
    // The line is logged at debug level, which VELTO_LOG above turns on.
    ready = read_log().find("Signal handlers registered") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ready) << read_log();
  kill(pid, SIGUSR2);
  bool started = false;
  for (int i = 0; i < 1000 && !started; ++i) {
    started = read_log().find("Not starting recording: no model can transcribe it") != std::string::npos;
    if (!started) std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGTERM);
  int status = 0;
  // Reaps the child before the final read, so the log can no longer grow. The exit status is not
  // part of the test.
  waitpid(pid, &status, 0);
  close(out_pipe[0]);
  std::string log = read_log();
  EXPECT_TRUE(started) << log;
  EXPECT_NE(log.find("Received SIGUSR2"), std::string::npos);
  EXPECT_NE(log.find("TranscribeAction::start called for binding: transcribe"), std::string::npos);
}

}  // namespace
}  // namespace velto::signal_handle
