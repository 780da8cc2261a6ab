#pragma once
// Other programs on the benchmark's machine, as a user's machine has them during a call: a number
// of processes that each keep a core busy, started around a benchmark's timed runs and ended by
// it. Each also ends by itself after a time limit, and when the benchmark dies. A benchmark that
// builds a large model makes them first, waiting: a process forked from the large one would have
// its pages copied as the benchmark writes them, twice its memory.

namespace velto::engine_testing {

class BusyLoad {
 public:
  // Makes `processes` processes (fewer when the system refuses more) that spin once started (at
  // once unless `waiting`), each ending `limit_s` seconds after its start at the latest.
  explicit BusyLoad(int processes, int limit_s = 900, bool waiting = false);
  // Lets waiting processes spin (once; nothing after the first call).
  void start();
  // Kills and reaps them.
  ~BusyLoad();
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

  int running() const { return count_; }

 private:
  static constexpr int kMax = 256;
  int pids_[kMax] = {};
  int count_ = 0;
  int start_fd_ = -1;  // the write end of the pipe the waiting processes read their start from
};

}  // namespace velto::engine_testing
