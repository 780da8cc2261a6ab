#pragma once
// Noticing a call that no calendar announced: another program records from the microphone and
// it is a meeting application, or a browser showing a meeting service. After 5 s the notetaker
// starts on its own (when allowed and consented) or offers to take notes in a popup; the same
// call never asks twice, until the microphone has been quiet for a minute. Every 3 s, detection
// or not, popups whose time is up go away.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "notetaker/core/notetaker.h"
#include "platform/call_signals/call_signals.h"

namespace velto::notetaker {

inline constexpr std::chrono::seconds kCallDetectPeriod{3};
inline constexpr int64_t kCallSeenForMs = 5'000;
inline constexpr int64_t kCallQuietResetMs = 59'999;
inline constexpr int64_t kDetectedPopupMs = 20'000;
inline constexpr size_t kTitlesPerBrowser = 30;
inline constexpr size_t kTitleBytes = 1'023;

struct MeetingApp {
  const char* id;  // the program's name on Linux (executable, sound client or window class)
  const char* name;
  bool browser;
};

// The row whose id equals `id` ignoring ASCII case, or is its start followed by "." or "_";
// the first such row.
std::optional<MeetingApp> find_meeting_app(std::string_view id);

// The service named by the first title that matches a rule (Google Meet, Zoom, Microsoft Teams,
// Whereby, Around, Webex, tried in that order on the lower-cased title).
std::optional<std::string> classify_meeting_title(const std::vector<std::string>& titles);

// The detection thread's memory between ticks.
class CallDetector {
 public:
  // One tick: takes down a popup whose time is up, then (when call detection is on) follows
  // the microphone's users and acts on a call seen for 5 s. `signals` may be null: nothing is
  // detected.
  void tick(Notetaker& notetaker, platform::calls::CallSignals* signals);

  bool pending() const { return pending_; }
  bool handled() const { return handled_; }

 private:
  void fire(Notetaker& notetaker, const std::string& app);

  bool pending_ = false;
  int64_t pending_since_ms_ = 0;
  bool handled_ = false;
  bool quiet_ = false;
  int64_t quiet_since_ms_ = 0;
};

// "velto-notetaker-detect": sleeps 3 s, ticks, repeats until `stop`.
void run_call_detection(Notetaker& notetaker, platform::calls::CallSignals* signals, std::stop_token stop);

}  // namespace velto::notetaker
