/*
 * Shows a card with a dictation's text, sizes it, and hides it after a delay. A showing first
 * records its text and a new sequence number under the card's mutex, then makes sure the window
 * exists, and finally runs present on the main thread. The sequence number ties each hide timer to
 * its own showing. Window work asked for on another thread is passed to the main one.
 */
#include "dictation_card/dictation_card.h"

#include <algorithm>
#include <cmath>

#include "floating/floating_panel.h"
#include "overlay/overlay.h"
#include "overlay/placement.h"

namespace velto::dictation_card {
namespace {

constexpr const char* kPage = "src/notetaker/card.html";

nlohmann::json card_payload(const std::string& text, const std::string& note) {
  return {{"text", text}, {"note", note}};
}

// Steps of a showing that touch the window; main thread.
void present(windows::WindowApp& app, const std::string& text, const std::string& note, uint64_t sequence) {
  double height = kHeight;
  // Keeps a height the page fitted earlier: 240 physical pixels at scale 2 give 120 logical.
  // Without usable geometry the default height stands.
  if (auto g = app.shell->geometry(windows::kCardLabel); g && g->scale > 0 && g->inner_height_px > 0)
    height = g->inner_height_px / g->scale;
  place_dictation_card(app, true, height);
  (void)app.shell->show(windows::kCardLabel);
  // Has to follow the show call, because dictation_card_reach gives nothing for a hidden card.
  if (auto reach = dictation_card_reach(app)) overlay::keep_notice_clear_of(app, *reach);
  app.events->emit_to(windows::kCardLabel, "dictation-card", card_payload(text, note));
  app.shell->run_after(kHideAfter, [&app, sequence] {
    {
      std::lock_guard lock(app.card.mu);
      // With showings at 0 and 5 seconds, the timer firing at 20 carries 1 but finds 2, and leaves
      // the card to the later timer.
      if (app.card.sequence != sequence) return;
    }
    hide_dictation_card(app);
  });
}

}  // namespace

void show_dictation_card(windows::WindowApp& app, const std::string& text, const std::string& note) {
  uint64_t sequence;
  {
    // Recorded before the window is attempted, so the text can still be read if creation fails.
    std::lock_guard lock(app.card.mu);
    sequence = ++app.card.sequence;
    app.card.text = text;
    app.card.note = note;
  }
  if (!floating::ensure_floating_window(app, windows::kCardLabel, kPage, kWidth, kHeight)) return;
  if (app.shell->is_main_thread()) {
    present(app, text, note, sequence);
  } else {
    // The strings are captured by copy since the caller's may be gone when this runs; `app` is
    // captured by reference and must outlive the queued work.
    app.shell->run_on_main([&app, text, note, sequence] { present(app, text, note, sequence); });
  }
}

void hide_dictation_card(windows::WindowApp& app) {
  auto hide = [&app] {
    if (app.shell->has_window(windows::kCardLabel)) (void)app.shell->hide(windows::kCardLabel);
  };
  if (app.shell->is_main_thread()) {
    hide();
  } else {
    app.shell->run_on_main(hide);
  }
}

void place_dictation_card(windows::WindowApp& app, bool cursor_monitor_first, double height) {
  std::optional<shell::MonitorInfo> monitor;
  if (cursor_monitor_first) monitor = overlay::monitor_under_cursor(app);
  if (!monitor) monitor = app.shell->monitor_of(windows::kCardLabel);
  if (!monitor) monitor = app.shell->primary_monitor(windows::kMainLabel);
  if (!monitor) return;
  const shell::Rect work = windows::logical_work_area(*monitor);
  (void)app.shell->set_inner_size(windows::kCardLabel, kWidth, height);
  (void)app.shell->set_position(windows::kCardLabel, work.x + (work.width - kWidth) / 2, work.y + work.height - height);
  std::lock_guard lock(app.card.mu);
  // The reach shares the card's bottom edge but assumes full height. For a work area with y 25 and
  // height 875, a card of 112 starts at 788 and its reach at 732.
  app.card.reach =
      shell::Rect{work.x + (work.width - kWidth) / 2, work.y + work.height - kMaxHeight, kWidth, kMaxHeight};
}

std::optional<shell::Rect> dictation_card_reach(windows::WindowApp& app) {
  if (!app.shell->is_visible(windows::kCardLabel).value_or(false)) return std::nullopt;
  std::lock_guard lock(app.card.mu);
  return app.card.reach;
}

std::optional<std::string> dictation_card_text(windows::WindowApp& app) {
  std::lock_guard lock(app.card.mu);
  return app.card.text;
}

void dictation_card_fit(windows::WindowApp& app, double height) {
  // std::clamp would hand NaN back unchanged and turn infinity into 168, so both are dropped
  // first.
  if (!std::isfinite(height)) return;
  const double h = std::clamp(height, kMinHeight, kMaxHeight);
  auto fit = [&app, h] {
    if (app.shell->has_window(windows::kCardLabel)) place_dictation_card(app, false, h);
  };
  if (app.shell->is_main_thread()) {
    fit();
  } else {
    app.shell->run_on_main(fit);
  }
}

void dictation_card_close(windows::WindowApp& app) { hide_dictation_card(app); }

}  // namespace velto::dictation_card
