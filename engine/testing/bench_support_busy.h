#pragma once
// Other programs on the benchmark's machine, as a user's machine has them during a call: a number
// of processes that each keep a core busy, started around a benchmark's timed runs and ended by
// it. Each also ends by itself after a time limit, and when the benchmark dies.

namespace velto::engine_testing {

class BusyLoad {
 public:
  // Starts `processes` spinning processes (fewer when the system refuses more), each ending
  // after `limit_s` seconds at the latest.
  explicit BusyLoad(int processes, int limit_s = 900);
  // Kills and reaps them.
  ~BusyLoad();
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

  int running() const { return count_; }

 private:
  static constexpr int kMax = 256;
  int pids_[kMax] = {};
  int count_ = 0;
};

}  // namespace velto::engine_testing
