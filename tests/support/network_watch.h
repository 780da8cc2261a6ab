#pragma once
// Watches a program and every process it starts for what it reaches outside itself: each socket
// it connects or sends to, each name lookup, and each file or folder it creates, through strace's
// record of their system calls. A test runs the program under watch_command(), lets it do its
// work and end, then reads the record.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::testing_support {

class NetworkWatch {
 public:
  // The record is kept in `log`.
  explicit NetworkWatch(std::filesystem::path log) : log_(std::move(log)) {}

  // Why no watch can be kept on this machine (no strace, or tracing not permitted), or none.
  static std::optional<std::string> unavailable();

  // `argv` (argv[0] the program's path) under the watch, as a command to run.
  std::vector<std::string> command(const std::vector<std::string>& argv) const;

  // What the record holds once the watched processes have ended, one line each, as "<pid>
  // <what>". reaching_out: a connection, a bind or a send to an address outside this computer (any
  // address but loopback, a unix socket or the kernel's netlink), and every name lookup (the
  // resolver's files read, a name server asked, even on loopback, or systemd's resolver
  // connected; one a running glibc cache daemon answers itself is not seen). connections: every
  // connect of any kind, for a reader of the test's
  // output. created: every file opened for writing or created and every folder made outside
  // `own` and the system's device and process folders.
  std::vector<std::string> reaching_out() const;
  std::vector<std::string> connections() const;
  std::vector<std::string> created_outside(const std::vector<std::filesystem::path>& own) const;

  const std::filesystem::path& log() const { return log_; }

 private:
  std::filesystem::path log_;
};

// Lines joined with line feeds, for a failure message.
std::string joined_lines(const std::vector<std::string>& lines);

}  // namespace velto::testing_support
