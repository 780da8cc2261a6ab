#pragma once
// Time limits and sizes of the model downloads. The defaults are the product's; tests shorten
// them so that stalls and retries play out in milliseconds.

#include <chrono>
#include <cstdint>
#include <string>

#include "utils/clock.h"

namespace velto::models {

struct DownloadTimings {
  // Stall and retry waits, progress pacing and lock retries run on this clock (it must outlive
  // the download).
  Clock* clock = &real_clock();
  std::chrono::milliseconds connect_timeout{15'000};   // establishing a connection
  std::chrono::milliseconds response_timeout{60'000};  // from sending a request to its response head
  std::chrono::milliseconds chunk_timeout{60'000};     // between two body chunks of a URL download
  std::chrono::milliseconds progress_interval{100};    // least time between two progress events
  std::chrono::milliseconds watchdog_interval{5'000};  // how often a hub attempt's stall is checked
  std::chrono::milliseconds stall_limit{60'000};       // no hub progress for longer than this is a stall
  std::chrono::milliseconds grace{5'000};              // a cancelled hub transfer's time to return
  std::chrono::milliseconds retry_unit{1'000};         // the wait after attempt n is 2^n units
  std::chrono::milliseconds lock_retry_delay{500};     // between tries of a held blob lock
  int lock_retries = 10;
  uint64_t range_size = 10'000'000;  // bytes per hub range request
};

// A time limit in seconds for messages: whole seconds as "60", shorter limits with their
// fraction ("0.3").
inline std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  std::string s = std::to_string(double(d.count()) / 1000.0);
  while (s.back() == '0') s.pop_back();
  return s;
}

}  // namespace velto::models
