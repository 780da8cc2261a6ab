/*
 * Collects side effects from the context's callbacks and from a fake notetaker in one shared list,
 * so a test can check their order across both. The callbacks capture the owning object and read
 * its result fields when called, so a result may still be changed after `context()`. Some reads,
 * such as `latest_entry` and `model_loaded`, add no line. Work that may run elsewhere in the
 * application runs inline here.
 */
#pragma once
// A tray action context whose every reach is recorded as a line ("show_main_window",
// "clipboard <text>", "paste <text>", ...), for tests of the menu's actions.

#include <memory>
#include <string>
#include <vector>

#include "tray/tray_actions.h"

namespace velto::tray::testing {

class RecordingNotetaker final : public TrayNotetaker {
 public:
  explicit RecordingNotetaker(std::vector<std::string>& calls) : calls_(calls) {}
  // Starts as a successful lookup without a link; assign an error to make the lookup itself fail.
  Result<std::optional<std::string>> link = std::optional<std::string>();
  Status start_result;
  std::vector<TrayCalendarEvent> upcoming_events() override { return {}; }
  bool recording() override { return false; }
  Result<std::vector<TrayNoteEntry>> list_meetings() override { return std::vector<TrayNoteEntry>{}; }
  Status start_notetaker() override {
    calls_.push_back("notetaker_start");
    return start_result;
  }
  Status stop_recording() override {
    calls_.push_back("notetaker_stop");
    // Fails every time, in keeping with `recording()`, which always answers false.
    return make_error("Nothing is being recorded");
  }
  Result<std::optional<std::string>> join_link(const std::string& id) override {
    calls_.push_back("join_link " + id);
    return link;
  }
  Status start_recording_for_event(const std::string& id) override {
    calls_.push_back("record " + id);
    return {};
  }
  void open_main_at_meeting(const std::string& id) override { calls_.push_back("open_main_at_meeting " + id); }

 private:
  // Refers to the list of the `RecordingActions` that made it, and so must not be used after that
  // object is gone, even though contexts share ownership of the notetaker.
  std::vector<std::string>& calls_;
};

struct RecordingActions {
  std::vector<std::string> calls;
  settings::AppSettings settings;
  bool updates_disabled = false;
  bool loaded = false;
  Result<std::optional<history::HistoryEntry>> latest = std::optional<history::HistoryEntry>();
  Status clipboard_result, paste_result, switch_result;
  // Bound to this object's `calls`. A copy of the struct would share this notetaker, whose lines
  // would still go to the original's list.
  std::shared_ptr<RecordingNotetaker> notetaker = std::make_shared<RecordingNotetaker>(calls);

  void set_latest(const std::string& transcript, std::optional<std::string> post_processed) {
    history::HistoryEntry e;
    e.transcription_text = transcript;
    e.post_processed_text = std::move(post_processed);
    latest = std::optional<history::HistoryEntry>(e);
  }

  // The callbacks hold `this`, so the object has to outlive the returned context and stay where it
  // is.
  TrayActionContext context() {
    TrayActionContext c;
    c.settings = [this] { return settings; };
    c.updates_disabled = [this] { return updates_disabled; };
    c.show_main_window = [this] { calls.push_back("show_main_window"); };
    c.focus_main_window = [this] { calls.push_back("focus_main_window"); };
    c.emit = [this](const std::string& e) { calls.push_back("emit " + e); };
    c.latest_entry = [this] { return latest; };
    c.write_clipboard = [this](const std::string& t) {
      calls.push_back("clipboard " + t);
      return clipboard_result;
    };
    c.paste_text = [this](const std::string& t, std::function<void(Status)> done) {
      calls.push_back("paste " + t);
      // Called before `paste_text` returns, so a test can look for the logged outcome right after
      // the action.
      done(paste_result);
    };
    c.notetaker = notetaker;
    c.open_url = [this](const std::string& url) {
      calls.push_back("open " + url);
      return Status{};
    };
    c.model_loaded = [this] { return loaded; };
    c.release_model = [this] { calls.push_back("release_model"); };
    c.switch_active_model = [this](const std::string& id) {
      calls.push_back("switch " + id);
      return switch_result;
    };
    c.refresh_tray = [this] { calls.push_back("refresh_tray"); };
    c.cancel_current_operation = [this] { calls.push_back("cancel"); };
    c.app_exit = [this](int code) { calls.push_back("exit " + std::to_string(code)); };
    c.spawn = [this](std::function<void()> work) {
      // Added before the work runs, so lines from the work follow "spawn".
      calls.push_back("spawn");
      work();
    };
    return c;
  }
};

}  // namespace velto::tray::testing
