#pragma once
// What the tray menu's items do, and what they reach to do it. The desktop run fills the context
// with the application's managers and windows; tests fill it with recorders.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "managers/history/history_entry.h"
#include "settings/app_settings.h"
#include "tray/tray_snapshot.h"
#include "utils/result.h"

namespace velto::tray {

struct TrayActionContext {
  std::function<settings::AppSettings()> settings;
  std::function<bool()> updates_disabled;  // update checks switched off for the process
  std::function<void()> show_main_window;
  // Unminimises, shows and focuses the main window, leaving the activation policy alone.
  std::function<void()> focus_main_window;
  // An event without payload to the front end.
  std::function<void(const std::string& event)> emit;
  std::function<Result<std::optional<history::HistoryEntry>>()> latest_entry;
  std::function<Status(const std::string& text)> write_clipboard;
  // Delivers a text into the focused application as a dictation would be; `done` gets the
  // outcome, possibly later and on another thread.
  std::function<void(const std::string& text, std::function<void(Status)> done)> paste_text;
  std::shared_ptr<TrayNotetaker> notetaker;  // none: the notetaker items do nothing
  std::function<Status(const std::string& url)> open_url;
  std::function<bool()> model_loaded;
  std::function<void()> release_model;
  std::function<Status(const std::string& model_id)> switch_active_model;
  std::function<void()> refresh_tray;
  std::function<void()> cancel_current_operation;
  std::function<void(int code)> app_exit;
  // Runs work away from the main thread (the model switch loads a model).
  std::function<void(std::function<void()> work)> spawn;
};

// "copy_last_transcript": the newest entry's text to the clipboard, unless it is blank.
void copy_last_transcript(const TrayActionContext& ctx);
// "paste_last_transcript": the newest entry's text into the focused application.
void paste_last_transcript(const TrayActionContext& ctx);

// Opens a calendar event's join link (only an http or https one: the link comes from a remote
// calendar feed) and starts recording the meeting.
Status join_meeting_and_start(const TrayActionContext& ctx, const std::string& event_id);

// Whether a link may be handed to the system's opener: an http or https address.
bool is_web_link(const std::string& url);

}  // namespace velto::tray
