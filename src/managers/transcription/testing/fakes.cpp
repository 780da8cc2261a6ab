/*
 * Starts a supervisor over the fake worker executable, passing the engine flags in the FAKE_ENGINE
 * environment variable; the hello may take ten seconds, while the reaping and shutdown waits stay
 * within one.
 */
#include "managers/transcription/testing/fakes.h"

namespace velto::transcription::testing {

using namespace std::chrono_literals;

engine_supervisor::EngineHandle spawn_fake_supervisor(const std::string& engine_flags) {
  engine_supervisor::SupervisorConfig c;
  c.launch.executable = VELTO_FAKE_WORKER_PATH;
  c.launch.extra_env = {"FAKE_ENGINE=" + engine_flags};
  c.launch.timings.hello_timeout = 10s;
  c.launch.timings.reap_stderr_wait = 500ms;
  c.launch.timings.reap_exit_wait = 1s;
  c.launch.timings.shutdown_wait = 500ms;
  return engine_supervisor::spawn_engine_supervisor(c);
}

}  // namespace velto::transcription::testing
