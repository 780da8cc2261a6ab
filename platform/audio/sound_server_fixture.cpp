#include "platform/audio/sound_server_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.h"

namespace velto::platform::audio::testing {

using namespace std::chrono_literals;

PrivateSoundServer::PrivateSoundServer() {
  socket_ = dir_.path() / "native";
  std::ofstream(dir_.path() / "test.pa")
      << "load-module module-native-protocol-unix socket=" << socket_.string() << " auth-anonymous=1\n"
      << "load-module module-null-sink sink_name=velto_out sink_properties=device.description=Test_Speakers\n"
      << "load-module module-remap-source source_name=velto_in master=velto_out.monitor "
         "source_properties=device.description=Test_Microphone\n"
      << "set-default-sink velto_out\nset-default-source velto_in\n";
  const std::string home = dir_.path().string(), config = (dir_.path() / "test.pa").string();
  // Everything the child needs is prepared before fork: only async-signal-safe calls follow it.
  velto::testing_support::ChildEnvironment env(
      {{"HOME", home}, {"XDG_RUNTIME_DIR", home}, {"PULSE_SERVER", std::nullopt}});
  const char* argv[] = {"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no",
                        "--disable-shm=yes", "-F", config.c_str(), nullptr};
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execve("/usr/bin/pulseaudio", const_cast<char* const*>(argv), env.envp());
    _exit(127);
  }
  for (int i = 0; i < 250 && pid_ > 0; ++i) {
    if (std::filesystem::exists(socket_)) break;
    std::this_thread::sleep_for(20ms);
  }
  setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
}

PrivateSoundServer::~PrivateSoundServer() {
  unsetenv("PULSE_SERVER");
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool PrivateSoundServer::running() const { return pid_ > 0 && std::filesystem::exists(socket_); }

}  // namespace velto::platform::audio::testing
