#pragma once
// Waking a thread that blocks on a file descriptor: an eventfd that one thread signals and the
// other polls beside its own descriptor. Used to end reader threads whose pipe another process
// may keep open, and to turn a std::stop_token into something poll() can wait for.

#include <stop_token>

namespace velto {

class WakeFd {
 public:
  // Without an eventfd (the system refused one) fd() is -1 and waits only see their own fd.
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  int fd() const { return fd_; }
  // Wakes every present and future wait on this descriptor; any thread, async-signal-safe.
  void signal() const;
  bool signalled() const;

 private:
  int fd_ = -1;
};

enum class FdWait { Readable, Woken, Failed };

// Waits until `fd` has something to read (data, end of file, hang-up or an error to report) or
// `wake` is signalled. A readable fd wins over a signalled wake, so what is already there is
// read to its end first.
FdWait wait_readable(int fd, const WakeFd& wake);

// Signals `wake` when `stop` is requested, for as long as it lives.
class StopWake {
 public:
  StopWake(std::stop_token stop, const WakeFd& wake) : callback_(std::move(stop), Signal{&wake}) {}

 private:
  struct Signal {
    const WakeFd* wake;
    void operator()() const { wake->signal(); }
  };
  std::stop_callback<Signal> callback_;
};

}  // namespace velto
