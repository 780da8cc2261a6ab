#include "platform/audio/sound_server_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/unix_listener.h"

namespace velto::platform::audio::testing {

PrivateSoundServer::PrivateSoundServer(Options options) {
  socket_ = dir_.path() / "native";
  std::ofstream pa(dir_.path() / "test.pa");
  pa << "load-module module-null-sink sink_name=velto_out sink_properties=device.description=Test_Speakers\n";
  if (options.late_microphone) {
    microphone_ = dir_.path() / "microphone.fifo";
    pa << "load-module module-pipe-source source_name=velto_in file=" << microphone_.string()
       << " format=s16le rate=16000 channels=1 source_properties=device.description=Test_Microphone\n";
  } else {
    pa << "load-module module-remap-source source_name=velto_in master=velto_out.monitor "
          "source_properties=device.description=Test_Microphone\n";
  }
  // The socket comes last, so a client that reaches it finds the devices and defaults in place.
  pa << "set-default-sink velto_out\nset-default-source velto_in\n"
     << "load-module module-native-protocol-unix socket=" << socket_.string() << " auth-anonymous=1\n";
  pa.close();
  const std::string home = dir_.path().string(), config = (dir_.path() / "test.pa").string();
  // Everything the child needs is prepared before fork: only async-signal-safe calls follow it.
  velto::testing_support::ChildEnvironment env(
      {{"HOME", home}, {"XDG_RUNTIME_DIR", home}, {"PULSE_SERVER", std::nullopt}});
  const char* argv[] = {"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no",
                        "--disable-shm=yes", "-F", config.c_str(), nullptr};
  if (access("/usr/bin/pulseaudio", X_OK) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execve("/usr/bin/pulseaudio", const_cast<char* const*>(argv), env.envp());
    _exit(127);
  }
  listening_ = velto::testing_support::wait_for_listener(socket_, pid_);
  if (!listening_) pid_ = -1;  // reaped
  setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
}

PrivateSoundServer::~PrivateSoundServer() {
  unsetenv("PULSE_SERVER");
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool PrivateSoundServer::running() const { return listening_; }

// How long a feed waits for the server to read what came before it.
constexpr int kFeedPatienceMs = 10'000;

bool PrivateSoundServer::feed_microphone(const std::vector<float>& samples) {
  if (microphone_.empty() || !listening_) return false;
  std::vector<int16_t> pcm(samples.size());
  for (size_t i = 0; i < samples.size(); ++i)
    pcm[i] = static_cast<int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f));
  // The server holds the pipe open for reading from its start, so this never waits for a reader.
  const int fd = open(microphone_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const auto* bytes = reinterpret_cast<const char*>(pcm.data());
  size_t left = pcm.size() * sizeof(int16_t);
  while (left > 0) {
    const ssize_t n = write(fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A server that suspended the microphone (no one records) reads no more: a full pipe then
      // stays full, and a test that goes on feeding it must not hang on it.
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, kFeedPatienceMs) <= 0) break;
      continue;
    }
    if (n <= 0) break;
    bytes += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
  return left == 0;
}

}  // namespace velto::platform::audio::testing
