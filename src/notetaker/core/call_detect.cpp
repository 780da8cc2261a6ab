/*
 * Decides from the microphone's users and the browsers' window titles that a call is going on,
 * then starts a recording or shows a popup. A loop sleeps, then ticks one detector; a tick turns
 * the users into a meeting name, by table for native programs and by title rules for browsers, and
 * feeds it to a small state machine. That state is three flags and two start times kept between
 * ticks without a lock, so one thread must do the ticking. Early returns in a tick either clear
 * the state or hold it on purpose, so their order matters.
 */
#include "notetaker/core/call_detect.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>

#include "logging/log.h"
#include "notetaker/store/text_fold.h"
#include "utils/utf8.h"

namespace velto::notetaker {
namespace {

// Linux names of the meeting programs and browsers: executables, sound-server client names and
// window classes, lower case. Browsers come last so a native program wins a shared prefix.
constexpr MeetingApp kMeetingApps[] = {
    {"zoom", "Zoom", false},
    {"zoomwebviewhost", "Zoom", false},
    {"teams-for-linux", "Microsoft Teams", false},
    {"teams", "Microsoft Teams", false},
    {"webex", "Webex", false},
    {"ciscocollabhost", "Webex", false},
    {"slack", "Slack", false},
    {"discord", "Discord", false},
    {"whatsapp-for-linux", "WhatsApp", false},
    {"whatsdesk", "WhatsApp", false},
    {"google-chrome", "Chrome", true},
    {"chrome", "Chrome", true},
    {"chromium", "Chromium", true},
    {"chromium-browser", "Chromium", true},
    {"brave-browser", "Brave", true},
    {"brave", "Brave", true},
    {"microsoft-edge", "Edge", true},
    {"msedge", "Edge", true},
    {"firefox", "Firefox", true},
    {"firefox-esr", "Firefox", true},
    {"navigator", "Firefox", true},  // Firefox's window instance name
    {"epiphany", "Web", true},
};

// The meeting services' public web hosts, matched inside lower-cased titles.
constexpr const char* kMeetHost = "meet.google.com";
constexpr const char* kZoomHost = "zoom.us";
constexpr const char* kTeamsBusinessHost = "teams.microsoft.com";
constexpr const char* kTeamsConsumerHost = "teams.live.com";
constexpr const char* kAroundHost = "around.co";

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 letters pass through untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because std::equal with three iterators would read past the end of
// a shorter `b`.
bool ascii_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Runs of letters, digits and ".", lower-cased already.
std::vector<std::string> title_words(const std::string& lower) {
  std::vector<std::string> words;
  std::u32string word;
  for (char32_t c : utf8_decode_lossy(lower)) {
    // A dot stays inside its word, so "app.zoom.us/wc" gives "app.zoom.us" and "wc", and no word
    // "zoom".
    if (c == U'.' || u_isalnum(static_cast<UChar32>(c))) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(utf8_encode(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(utf8_encode(word));
  return words;
}

bool has_word(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (text.substr(0, p.size()) == p) return true;
  return false;
}

std::optional<std::string> classify_one(const std::string& title) {
  const std::string lower = notes::to_lower_full(title);
  // For a title of white space only, `trimmed` is empty and `left` must be empty too; find("")
  // would give 0 and keep the spaces. `left` keeps trailing white space, which a bare "Meet - "
  // needs to match its prefix.
  const std::string trimmed = notes::trim_unicode(lower);
  // Without its leading white space: it starts where the trimmed text first occurs.
  const std::string_view left = std::string_view(lower).substr(trimmed.empty() ? lower.size() : lower.find(trimmed));
  const auto contains = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  const std::vector<std::string> words = title_words(lower);
  if (contains(kMeetHost) || contains("google meet") ||
      starts_with_any(left, {"meet - ", "meet \u2013 ", "meet \u2014 ", "meet: "}))
    return "Google Meet";
  // The host is looked for anywhere, since the word list keeps "app.zoom.us" whole. The bare name
  // must be a word of its own, so "Photos zoomed in" does not count.
  if (contains(kZoomHost) || has_word(words, "zoom")) return "Zoom";
  if (contains(kTeamsBusinessHost) || contains(kTeamsConsumerHost) || has_word(words, "teams")) return "Microsoft Teams";
  if (contains("whereby")) return "Whereby";
  // "around" is an ordinary word, so it counts only as the whole title or in front of a separator;
  // "Aroundabout" matches nothing.
  if (contains(kAroundHost) || trimmed == "around" || starts_with_any(left, {"around |", "around - "})) return "Around";
  if (contains("webex")) return "Webex";
  return std::nullopt;
}

// Such a process has no row in the table. It counts as a browser, and the service then comes from
// the titles of the browser windows that do have a row.
bool is_webkit_process(std::string_view id) {
  std::string lower(id);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  return lower.rfind("webkit", 0) == 0;
}

// A microphone user's row: its executable's name first, then its client name.
std::optional<MeetingApp> user_app(const platform::calls::MicUser& u) {
  if (auto app = find_meeting_app(u.binary)) return app;
  return find_meeting_app(u.name);
}

bool user_is_browser(const platform::calls::MicUser& u) {
  auto app = user_app(u);
  return (app && app->browser) || is_webkit_process(u.binary) || is_webkit_process(u.name);
}

std::optional<MeetingApp> window_app(const platform::calls::DesktopWindow& w) {
  if (auto app = find_meeting_app(w.instance)) return app;
  return find_meeting_app(w.klass);
}

// The titles of the browsers' windows: at most 30 per browser, non-empty, within 1,023 bytes.
std::vector<std::string> browser_titles(platform::calls::CallSignals& signals) {
  std::vector<std::string> titles;
  std::map<std::string, size_t> per_browser;
  for (const auto& w : signals.windows()) {
    auto app = window_app(w);
    if (!app || !app->browser) continue;
    // Counted before the title is checked, so windows with an empty or overlong title use up
    // places too. The key is the display name: "chrome" and "google-chrome" share one allowance.
    if (++per_browser[app->name] > kTitlesPerBrowser) continue;
    if (!w.title.empty() && w.title.size() <= kTitleBytes) titles.push_back(w.title);
  }
  return titles;
}

bool dictation_busy(Notetaker& n) { return n.dictation_recording(); }

}  // namespace

std::optional<MeetingApp> find_meeting_app(std::string_view id) {
  for (const MeetingApp& app : kMeetingApps) {
    const std::string_view row = app.id;
    if (ascii_equal(id, row)) return app;
    // The longer size makes id[row.size()] a valid index. "zoom.real" matches the row "zoom",
    // "zoomx" does not; a hyphen is no separator, so "firefox-esr" needs its own row.
    if (id.size() > row.size() && ascii_equal(id.substr(0, row.size()), row) &&
        (id[row.size()] == '.' || id[row.size()] == '_'))
      return app;
  }
  return std::nullopt;
}

std::optional<std::string> classify_meeting_title(const std::vector<std::string>& titles) {
  for (const auto& t : titles)
    if (auto name = classify_one(t)) return name;
  return std::nullopt;
}

void CallDetector::tick(Notetaker& n, platform::calls::CallSignals* signals) {
  const int64_t now = wall_ms(n.wall());
  // Stands ahead of the early returns, so a popup also expires during a recording or a dictation.
  if (n.expire_timed_popup(now)) n.windows().hide_popup();

  if (!n.settings().detect_calls) {
    // Forgetting `handled_` as well means that a call still going on when detection is switched
    // back on is acted on again after its five seconds.
    handled_ = pending_ = quiet_ = false;
    return;
  }
  if (n.recording()) {
    // However the recording was started, the call counts as dealt with, so stopping the recording
    // does not bring up a popup for it. Clearing `quiet_` makes the quiet minute start afresh
    // afterwards.
    handled_ = true;
    pending_ = quiet_ = false;
    return;
  }
  // The state is held, not reset, and its start times keep counting: a call first seen at 0 and
  // hidden by a dictation at 6 s is acted on at the first free tick.
  if (dictation_busy(n) || !signals) return;
  const auto users = signals->microphone_users();
  if (!users) return;  // the sound server could not be asked: no change

  std::optional<std::string> app;
  if (!users->empty()) {
    std::optional<std::vector<std::string>> titles;  // read once, only for a browser
    for (const auto& u : *users) {
      if (user_is_browser(u)) {
        if (!titles) titles = browser_titles(*signals);
        // A browser without a meeting title does not end the search; a later user of the
        // microphone may still be in a call.
        if (auto service = classify_meeting_title(*titles)) {
          app = service;
          break;
        }
      } else if (auto row = user_app(u)) {
        app = row->name;
        break;
      }
    }
  }

  if (app) {
    quiet_ = false;
    // The first sighting only notes the time. The name is not kept, so a change of program does
    // not restart the wait, and the name passed on is the one seen in the current tick.
    if (!pending_) {
      pending_ = true;
      pending_since_ms_ = now;
      return;
    }
    if (now - pending_since_ms_ >= kCallSeenForMs && !handled_) {
      // Asked again because a dictation may have begun while the sound server and the windows were
      // queried. `pending_` stays set, so the next tick tries again.
      if (dictation_busy(n)) return;
      fire(n, *app);
      handled_ = true;
    }
    return;
  }
  // A single tick without a call starts the five seconds over.
  pending_ = false;
  if (!users->empty()) {
    // Someone else records: not a call, but not quiet either.
    quiet_ = false;
    return;
  }
  if (!quiet_) {
    quiet_ = true;
    // Counts from the first tick that found nobody recording. The strict comparison with 59,999
    // means 60,000 ms or more must pass.
    quiet_since_ms_ = now;
  } else if (now - quiet_since_ms_ > kCallQuietResetMs) {
    handled_ = false;
  }
}

// Marks the calendar event as reminded whichever way it goes on. An automatic start needs both the
// setting and the consent; when it fails, the popup is shown after all, so the call is not lost
// silently.
void CallDetector::fire(Notetaker& n, const std::string& app) {
  const NotetakerSettings settings = n.settings();
  const int64_t now = wall_ms(n.wall());
  const std::optional<calendar::CalendarEvent> event = n.calendar_event_now(now);
  log::info(kNotetakerTarget, "Notetaker: call detected in {}{}", app, event ? " (calendar meeting now)" : "");
  if (event) n.mark_reminded(event->id);
  if (settings.auto_start && settings.consent_acknowledged) {
    if (event) n.mark_auto_started(event->id);
    if (auto started = n.start_recording(std::nullopt, event); started) {
      n.show_started_popup();
      return;
    } else {
      log::warn(kNotetakerTarget, "Notetaker: auto-start for a detected call failed: {}", started.error());
    }
  }
  n.show_popup(PopupPayload{PopupKind::Detected, event, app, std::nullopt, now + kDetectedPopupMs});
}

void run_call_detection(Notetaker& n, platform::calls::CallSignals* signals, std::stop_token stop) {
  CallDetector detector;
  StopSignal wake;
  // Declared after `wake`, so it is destroyed first and cannot call into a signal that is gone. A
  // stop requested earlier runs the callback at once, and the loop ends when the sleep returns
  // false.
  std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
  while (n.clock().sleep_for(kCallDetectPeriod, wake)) detector.tick(n, signals);
}

}  // namespace velto::notetaker
