/*
 * Decides whether a launch becomes the listener for its data folder or hands its command line
 * over, with a connect on the Unix-domain socket as the test. A launch that connects sends one
 * JSON object, closes its writing side and waits for "ok". One that cannot connect clears the
 * path, binds it anew and gets an object owning the listening descriptor and a wake pipe. Until
 * start runs the listener thread, connections wait in the kernel's backlog. The destructor ends
 * that thread through the pipe before it closes the descriptors.
 */
#include "platform/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "utils/thread_name.h"

namespace velto::shell {
namespace {

namespace fs = std::filesystem;
constexpr const char* kInstanceTarget = "nodra_app_lib::single_instance";
// A longer message reads as empty, fails to parse and is answered "bad".
constexpr size_t kMaxMessage = 1 << 20;

Result<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing zero: with Linux's 108-byte sun_path, 107 characters fit
  // and 108 are refused.
  if (path.string().size() >= sizeof addr.sun_path) return make_error("socket path too long: " + path.string());
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a peer that has hung up an error here instead of a SIGPIPE that would end
    // the process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads until the peer closes its writing side. A receive timeout or error ends it too, with what
// has arrived so far, so callers must check that the text is whole.
std::string read_all(int fd, size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
    if (out.size() > limit) return {};
  }
  return out;
}

}  // namespace

fs::path SingleInstance::socket_path_for(const fs::path& data_dir) {
  // FNV-1a of the data folder: every data folder is its own application.
  uint32_t h = 2166136261u;
  // lexically_normal folds "/a/./x" into "/a/x" without touching the disk, but keeps a trailing
  // slash: "/a/x/" is hashed as different text from "/a/x".
  for (unsigned char c : data_dir.lexically_normal().string()) h = (h ^ c) * 16777619u;
  char name[32];
  std::snprintf(name, sizeof name, "velto-%08x.sock", h);
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return fs::path(runtime) / name;
  return fs::path("/tmp") / ("velto-" + std::to_string(getuid())) / name;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const fs::path& socket_path, const SecondLaunch& launch,
                                                                bool* forwarded) {
  *forwarded = false;
  auto addr = address_of(socket_path);
  if (!addr.ok()) return std::move(addr).take_error();
  // The folder holding the socket must be ours alone.
  std::error_code ec;
  const fs::path dir = socket_path.parent_path();
  if (!fs::exists(dir, ec)) {
    // EEXIST is no failure: another launch may make the folder after the check above, and the test
    // below judges it whoever made it.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return make_error("creating " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st{};
  // lstat does not follow a symbolic link, so a link in the folder's place fails S_ISDIR. Mode
  // 0700 & 0077 gives 0 and passes; 0750 leaves 050 and fails.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0)
    return make_error("the single-instance folder " + dir.string() + " is not private to this user");

  int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return make_error(std::string("creating a socket: ") + std::strerror(errno));
  if (connect(client, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) == 0) {
    // A running instance that does not answer must not hold this launch for good.
    timeval timeout{10, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    nlohmann::json message = {{"args", launch.args}, {"cwd", launch.cwd}};
    // Arguments are raw bytes and need not be UTF-8; dump would throw on such text by default, so
    // bad bytes are replaced.
    const bool sent = write_all(client, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // This marks the end of the message: the listener reads to end of file before it answers.
    shutdown(client, SHUT_WR);
    const std::string reply = sent ? read_all(client, 16) : "";
    close(client);
    if (reply != "ok") return make_error("the running instance did not take the command line");
    *forwarded = true;
    return std::unique_ptr<SingleInstance>();
  }
  close(client);
  // Nobody answers: a socket left behind by a run that ended is removed.
  unlink(socket_path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(std::string("creating a socket: ") + std::strerror(errno));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) != 0 || listen(fd, 8) != 0) {
    // The reason is taken before close, which may change errno.
    const std::string why = std::strerror(errno);
    close(fd);
    return make_error("listening on " + socket_path.string() + ": " + why);
  }
  chmod(socket_path.c_str(), 0600);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    close(fd);
    unlink(socket_path.c_str());
    return make_error(std::string("creating a pipe: ") + std::strerror(errno));
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(socket_path, fd, pipe_fds[0], pipe_fds[1]));
}

SingleInstance::SingleInstance(fs::path path, int listen_fd, int wake_read, int wake_write)
    : path_(std::move(path)), listen_fd_(listen_fd), wake_read_(wake_read), wake_write_(wake_write) {}

SingleInstance::~SingleInstance() {
  // Without a call to start there is no thread to wake or join.
  if (listener_.joinable()) {
    char b = 1;
    (void)!write(wake_write_, &b, 1);
    listener_.join();
  }
  close(listen_fd_);
  close(wake_read_);
  close(wake_write_);
  unlink(path_.c_str());
}

void SingleInstance::start(std::function<void(SecondLaunch)> on_launch) {
  // Call start once only: assigning over a thread that is still joinable terminates the process.
  listener_ = std::thread([this, on_launch = std::move(on_launch)] {
    set_current_thread_name("velto-instance");
    serve(on_launch);
  });
}

void SingleInstance::serve(const std::function<void(SecondLaunch)>& on_launch) {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is looked at first, so shutdown goes ahead of launches still waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // A stuck peer must not hold the listener for good.
    timeval timeout{2, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) {
      log::warn(kInstanceTarget, "Ignored a second launch from another user");
      close(conn);
      continue;
    }
    // With exceptions off, bad text gives a discarded value, which is_object rejects below.
    nlohmann::json m = nlohmann::json::parse(read_all(conn, kMaxMessage), nullptr, false);
    SecondLaunch launch;
    bool valid = m.is_object() && m.contains("args") && m["args"].is_array();
    if (valid)
      for (const auto& a : m["args"]) {
        if (!a.is_string()) valid = false;
        else launch.args.push_back(a.get<std::string>());
      }
    if (valid && m.contains("cwd") && m["cwd"].is_string()) launch.cwd = m["cwd"].get<std::string>();
    // The answer goes out before on_launch runs, so the second launch can end without waiting for
    // the callback.
    write_all(conn, valid ? "ok" : "bad");
    close(conn);
    if (!valid) {
      log::warn(kInstanceTarget, "Ignored a malformed second-launch message");
      continue;
    }
    on_launch(std::move(launch));
  }
}

}  // namespace velto::shell
