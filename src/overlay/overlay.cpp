/*
 * Builds the overlay window once, then shows, moves and hides it and feeds events to its page.
 * Every successful show raises a generation counter; delayed hides remember the number they saw
 * and do nothing if it has changed. A flag guarded by notice_mu marks that the overlay holds a
 * notice, which makes an ordinary hide leave it alone. Recording shows and notices share one path
 * for sizing and placing, while microphone levels bypass it and are gated by their own atomics.
 */
#include "overlay/overlay.h"

#include <cmath>

#include "edge_dock/edge_dock.h"
#include "floating/floating_panel.h"
#include "logging/log.h"
#include "overlay/placement.h"

namespace velto::overlay {
namespace {

std::string micros(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.1f}\u00b5s", std::chrono::duration<double, std::micro>(d).count());
}

}  // namespace

shell::WindowSpec overlay_window_spec(double x, double y, double width, double height,
                                      const std::optional<std::filesystem::path>& portable_dir) {
  // A floating panel like the others, placed where the dock puts it.
  shell::WindowSpec spec = floating::floating_panel_spec(windows::kOverlayLabel, "src/overlay/index.html", width,
                                                         height, portable_dir);
  spec.title = "Recording";
  spec.x = x;
  spec.y = y;
  return spec;
}

// Returning early, for want of a monitor or because the build failed, leaves window_created false,
// and hide_recording_overlay then returns at once.
void create_recording_overlay(windows::WindowApp& app) {
  const settings::AppSettings s = app.settings();
  const Size size = overlay_size(s.overlay_position, false);
  const auto place = calculate_overlay_position(app, size.width, size.height);
  if (!place) return;
  const shell::WindowSpec spec = overlay_window_spec(place->first, place->second, size.width, size.height,
                                                     app.portable_dir);
  // Building the panel must not activate the application; the policy it had comes back after.
  const bool on_main = app.shell->is_main_thread();
  const shell::ActivationPolicy before = app.shell->activation_policy();
  // The policy is changed only when this runs on the main thread; elsewhere the window is built
  // under the current one.
  if (on_main) (void)app.shell->set_activation_policy(shell::ActivationPolicy::Prohibited);
  Status built = app.shell->create_window(spec);
  // Restored before the result is looked at, so a failed build also gets the old policy back.
  if (on_main) (void)app.shell->set_activation_policy(before);
  if (!built.ok()) {
    log::error(kLogTarget, "Failed to create recording overlay panel: {}", built.error());
    return;
  }
  (void)app.shell->hide(spec.label);
  // Release pairs with the acquire load in hide_recording_overlay, which may run on another
  // thread.
  app.overlay.window_created.store(true, std::memory_order_release);
  // The handler keeps a reference to app, so app must outlive it. The inner callback is the snap
  // that follows a drag.
  app.attach(spec.label, [&app](shell::WindowEvent e) {
    edge_dock::on_overlay_window_event(app, e, [&app] { snap_overlay_after_drag(app); });
  });
}

namespace {

// Sizes, places and shows the overlay (the card's size when `card`); false when there is no
// overlay window. Main thread.
bool show_overlay_window(windows::WindowApp& app, const std::string& mode, bool card) {
  const settings::AppSettings s = app.settings();
  const Size size = overlay_size(s.overlay_position, card);
  // Stored even when there is no window; later repositioning and snapping read it to pick the
  // card's or the pill's size.
  app.overlay.streaming.store(card);
  // Cleared before the window is moved below, so the move is not taken for the user's drag and
  // saved as a new place.
  app.overlay.dragging.store(false, std::memory_order_release);
  if (!app.shell->has_window(windows::kOverlayLabel)) return false;
  // Makes pending hides stale: a hide that saw 3 finds 4 when its delay ends and leaves the window
  // in view.
  app.overlay.generation.fetch_add(1);

  using Steady = std::chrono::steady_clock;
  auto t = Steady::now();
  (void)app.shell->set_inner_size(windows::kOverlayLabel, size.width, size.height);
  const auto set_size = Steady::now() - t;
  t = Steady::now();
  const auto place = calculate_overlay_position(app, size.width, size.height);
  const auto pos_calc = Steady::now() - t;
  Steady::duration set_pos{};
  // Without a monitor the window is still shown, at the position it already had.
  if (place) {
    t = Steady::now();
    (void)app.shell->set_position(windows::kOverlayLabel, place->first, place->second);
    set_pos = Steady::now() - t;
  }
  t = Steady::now();
  (void)app.shell->show(windows::kOverlayLabel);
  const auto shown = Steady::now() - t;
  log::debug(kLogTarget, "overlay '{}': set_size={} pos_calc={} set_pos={} show={}", mode, micros(set_size),
             micros(pos_calc), micros(set_pos), micros(shown));
  return true;
}

}  // namespace

void show_recording_overlay(windows::WindowApp& app, const std::string& mode) {
  // Held across the show, so clearing the notice flag and raising the generation are one step for
  // the notice timer and for hides.
  std::lock_guard lock(app.overlay.notice_mu);
  app.overlay.notice = false;
  if (show_overlay_window(app, mode, mode == "streaming")) app.events->emit("show-overlay", mode);
}

// Moves the notice only upwards, to end 8 above the card. With the card's top at 732 and a notice
// 112 high, y becomes 732 - 8 - 112 = 612; x stays.
void keep_notice_clear_of(windows::WindowApp& app, const shell::Rect& card) {
  {
    // The lock covers only the read of the flag; the move itself is made without it.
    std::lock_guard lock(app.overlay.notice_mu);
    if (!app.overlay.notice) return;
  }
  // Where the notice was put, not where the window says it is: a window just moved reports its
  // old place until the display has taken the move.
  const Size size = overlay_size(app.settings().overlay_position, true);
  const auto place = calculate_overlay_position(app, size.width, size.height);
  if (!place) return;
  const auto [x, y] = *place;
  constexpr double kGap = 8;
  // Nothing to do when the two share no columns, or when the notice already ends at least kGap
  // above the card's top.
  if (x + size.width <= card.x || card.x + card.width <= x || y + size.height + kGap <= card.y) return;
  log::debug(kLogTarget, "The notice at ({:.0f}, {:.0f}) goes above the dictation card, to y {:.0f}", x, y,
             card.y - kGap - size.height);
  (void)app.shell->set_position(windows::kOverlayLabel, x, card.y - kGap - size.height);
}

void show_overlay_notice(windows::WindowApp& app, const std::string& kind, const std::string& reason) {
  uint64_t shown = 0;
  {
    std::lock_guard lock(app.overlay.notice_mu);
    // Without a window no flag is set and no timer starts, so later hides are not held back by a
    // notice nobody saw.
    if (!show_overlay_window(app, "notice", true)) return;
    app.overlay.notice = true;
    // Read under the same lock as the show, so this is the notice's own generation and not that of
    // a later show.
    shown = app.overlay.generation.load();
    app.events->emit(
        "dictation-notice",
        nlohmann::json{{"kind", kind}, {"reason", reason.empty() ? nlohmann::json() : nlohmann::json(reason)}});
  }
  app.shell->run_after(kNoticeShown, [&app, shown] {
    std::lock_guard lock(app.overlay.notice_mu);
    // A newer show, be it a dictation or another notice, owns the overlay now, and its flag must
    // not be cleared here.
    if (app.overlay.generation.load() != shown) return;
    app.overlay.notice = false;
    // The notice's time is already up, so the window is hidden right after the event, without
    // kHideDelay.
    app.events->emit("hide-overlay", nullptr);
    (void)app.shell->hide(windows::kOverlayLabel);
  });
}

void hide_recording_overlay(windows::WindowApp& app) {
  if (!app.overlay.window_created.load(std::memory_order_acquire)) return;
  // A unique_lock, so that it can be released before the delayed hide is scheduled.
  std::unique_lock lock(app.overlay.notice_mu);
  // The notice that followed a dictation is not that dictation's overlay: the dictation's own
  // hide, which can come after it (the paste's), leaves it to go by its time.
  if (app.overlay.notice) {
    log::debug(kLogTarget, "Keeping the dictation's notice in view");
    return;
  }
  // Taken under the lock together with the event, so both belong to the same show. A notice shown
  // during the delay also raises the number and so cancels this hide.
  const uint64_t seen = app.overlay.generation.load();
  app.events->emit("hide-overlay", nullptr);
  lock.unlock();
  app.shell->run_after(kHideDelay, [&app, seen] {
    if (app.overlay.generation.load() != seen) {
      log::debug(kLogTarget, "Skipping stale overlay hide: a newer session is showing the overlay");
      return;
    }
    (void)app.shell->hide(windows::kOverlayLabel);
  });
}

void emit_mic_level_to_window(windows::WindowApp& app, const std::string& label, const std::string& event,
                              float value) {
  app.events->emit_to(label, event, std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr));
}

// The load and the later store of the last time are separate steps, which is enough only while one
// thread at a time reports levels.
void emit_mic_level(windows::WindowApp& app, float level) {
  if (!app.overlay.levels_enabled.load()) return;
  const int64_t now = app.clock().unix_millis();
  const int64_t last = app.overlay.last_level_emit_ms.load(std::memory_order_relaxed);
  // The first test drops levels while the clock stands at or before the last send, as after it was
  // set back. The second lets 33 ms through but not 32.
  if (now <= last || now - last <= kLevelIntervalMs) return;
  app.overlay.last_level_emit_ms.store(now, std::memory_order_relaxed);
  emit_mic_level_to_window(app, windows::kOverlayLabel, "mic-level", level);
}

void emit_recording_ready(windows::WindowApp& app) {
  app.events->emit_to(windows::kOverlayLabel, "recording-ready", nullptr);
}

// The flag is used up by snap_overlay_after_drag; until then a show or a reposition can cancel the
// drag by clearing it.
void overlay_drag_start(windows::WindowApp& app) { app.overlay.dragging.store(true, std::memory_order_release); }

void set_overlay_levels_enabled(windows::WindowApp& app, bool enabled) { app.overlay.levels_enabled.store(enabled); }

}  // namespace velto::overlay
