#pragma once
// One running instance per data folder: the first launch listens on a Unix-domain socket in the
// user's runtime folder; a later launch connects, hands over its command line and working folder,
// and ends. Only connections from the same user are heard. The listener thread belongs to the
// object and is joined by its destructor, which also removes the socket.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utils/result.h"

namespace velto::shell {

struct SecondLaunch {
  std::vector<std::string> args;  // the second launch's full argument list, program first
  std::string cwd;
};

class SingleInstance {
 public:
  // The socket for the application data folder `data_dir`: in $XDG_RUNTIME_DIR, else in a
  // private folder under /tmp.
  static std::filesystem::path socket_path_for(const std::filesystem::path& data_dir);

  // Becomes the first instance (listening) or forwards `launch` to the running one. When it
  // forwarded, returns null and sets `forwarded`; an error when neither worked.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& socket, const SecondLaunch& launch,
                                                         bool* forwarded);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts the listener thread; `on_launch` runs on it for every forwarded launch.
  void start(std::function<void(SecondLaunch)> on_launch);

 private:
  SingleInstance(std::filesystem::path path, int listen_fd, int wake_read, int wake_write);
  void serve(const std::function<void(SecondLaunch)>& on_launch);

  std::filesystem::path path_;
  int listen_fd_;
  int wake_read_, wake_write_;
  std::thread listener_;
};

}  // namespace velto::shell
