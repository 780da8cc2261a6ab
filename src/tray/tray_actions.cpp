/*
 * Carries out tray actions purely through the callbacks and notetaker in the context. The two
 * transcript actions report trouble to the log at most, while joining a meeting returns a status
 * to its caller.
 */
#include "tray/tray_actions.h"

#include <cctype>

#include "logging/log.h"

namespace velto::tray {
void copy_last_transcript(const TrayActionContext& ctx) {
  auto latest = ctx.latest_entry();
  if (!latest.ok()) {
    log::error(kLogTarget, "Failed to fetch last completed transcription entry: {}", latest.error());
    return;
  }
  if (!latest.value()) {
    log::warn(kLogTarget, "No completed transcription history entries available for tray copy.");
    return;
  }
  const std::string& text = last_transcript_text(*latest.value());
  // Whitespace alone counts as blank here, so "   " leaves the clipboard untouched; the paste
  // below stops only at a text of length zero.
  if (is_blank_text(text)) {
    log::warn(kLogTarget, "Last completed transcription is empty; skipping tray copy.");
    return;
  }
  if (Status s = ctx.write_clipboard(text); !s.ok()) {
    log::error(kLogTarget, "Failed to copy last transcript to clipboard: {}", s.error());
    return;
  }
  log::info(kLogTarget, "Copied last transcript to clipboard via tray.");
}

void paste_last_transcript(const TrayActionContext& ctx) {
  auto latest = ctx.latest_entry();
  if (!latest.ok() || !latest.value()) return;
  const std::string text = last_transcript_text(*latest.value());
  if (text.empty()) return;
  // Captures nothing, since it may run after this function has returned.
  ctx.paste_text(text, [](Status s) {
    if (!s.ok()) log::error(kLogTarget, "Failed to paste last transcript: {}", s.error());
  });
}

bool is_web_link(const std::string& url) {
  const auto colon = url.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  // The cast matters: `tolower` is undefined for negative values, which a plain `char` above 0x7F
  // can have.
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  // Nothing the opener could read as a second argument or a line of its own.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  return url.size() > colon + 3;
}

// Only a missing notetaker or a failed lookup prevents the recording. An absent, refused or
// unopenable link does not, so the meeting is still recorded.
Status join_meeting_and_start(const TrayActionContext& ctx, const std::string& event_id) {
  if (!ctx.notetaker) return make_error("the notetaker is not running");
  auto link = ctx.notetaker->join_link(event_id);
  if (!link.ok()) return make_error(link.error());
  if (link.value()) {
    if (!is_web_link(*link.value())) {
      log::warn(kLogTarget, "Not opening the meeting's join link: only http and https links are opened");
    } else if (Status opened = ctx.open_url(*link.value()); !opened.ok()) {
      log::warn(kLogTarget, "Could not open the meeting's join link: {}", opened.error());
    }
  }
  return ctx.notetaker->start_recording_for_event(event_id);
}

}  // namespace velto::tray
