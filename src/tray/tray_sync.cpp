/*
 * Carries tray updates from the requesting thread to the main thread in two halves. The first
 * numbers the request, builds a snapshot, loads its icon if needed and stores both; the second
 * compares the stored snapshot with what was last installed and calls the shell. The two halves
 * share the fields behind mu_, which is released around slow or foreign calls, so each half has to
 * allow for changes made in between.
 */
#include "tray/tray_sync.h"

#include <chrono>

#include "logging/log.h"
#include "tray/tray_menu.h"

namespace velto::tray {
namespace {

std::string took(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

}  // namespace

TrayController::TrayController(Options options) : o_(std::move(options)) {}

void TrayController::icon_created() { icon_exists_.store(true, std::memory_order_release); }

TrayIconState TrayController::activity() const {
  std::lock_guard lock(mu_);
  return activity_;
}

void TrayController::refresh_tray() { request(std::nullopt); }

void TrayController::set_tray_state(TrayIconState state) { request(state); }

// The number and the activity are taken under one lock, so a higher number never carries an older
// activity.
void TrayController::request(std::optional<TrayIconState> state) {
  uint64_t n = 0;
  TrayIconState shown;
  {
    std::lock_guard lock(mu_);
    if (state) activity_ = *state;
    shown = activity_;
    n = ++next_request_;
  }
  // The activity is already recorded here, so a request made before the icon exists is not lost:
  // the next one after icon_created picks it up.
  if (!icon_exists()) return;
  // Built without the lock, because a source may call back into this controller and mu_ is not
  // recursive.
  TraySnapshot snapshot = build_tray_state(o_.sources, shown);
  bool cached;
  {
    std::lock_guard lock(mu_);
    cached = icons_.count(snapshot.icon_path) != 0;
  }
  std::optional<shell::TrayImage> image;
  if (!cached) {
    auto loaded = load_tray_icon(snapshot.icon_path);
    if (loaded.ok()) {
      image = std::move(loaded.value());
    } else {
      log::error(kLogTarget, "Failed to load tray icon '{}': {}", snapshot.icon_path, loaded.error());
    }
  }
  bool was_pending;
  {
    std::lock_guard lock(mu_);
    // Stored before the check for a newer request, so a superseded request still leaves its image
    // for later use. A failed load stores nothing, and the next request tries again.
    if (image) icons_[snapshot.icon_path] = std::move(*image);
    if (n < latest_request_) {
      log::trace(kLogTarget, "tray sync: request {} superseded by {}", n, latest_request_);
      return;
    }
    latest_ = std::move(snapshot);
    latest_request_ = n;
    // Only the request that turns the flag on posts an apply; the others rely on that one reading
    // latest_ when it runs.
    was_pending = std::exchange(apply_pending_, true);
  }
  if (!was_pending) {
    schedule_tray_apply();
  } else {
    log::trace(kLogTarget, "tray sync: apply already pending");
  }
}

void TrayController::schedule_tray_apply() {
  // Captures this, so the controller must outlive the posted call.
  o_.shell->run_on_main([this] { apply_tray_state(); });
}

Result<shell::TrayImage> TrayController::load_tray_icon(const std::string& path) const {
  return shell::load_png_image(o_.resource_dir / path);
}

void TrayController::apply_tray_state() {
  if (!icon_exists()) return;
  const auto started = std::chrono::steady_clock::now();
  TraySnapshot s;
  bool icon_changed, menu_changed;
  std::optional<shell::TrayImage> image;
  {
    std::lock_guard lock(mu_);
    // Cleared under the same lock that reads latest_. If it were cleared later, a request arriving
    // in between would post nothing and its snapshot would stay unapplied.
    apply_pending_ = false;
    if (!latest_) return;
    s = *latest_;
    icon_changed = !applied_icon_ || *applied_icon_ != s.icon_path;
    menu_changed = !applied_menu_ || *applied_menu_ != s.menu;
    if (!icon_changed && !menu_changed) {
      log::trace(kLogTarget, "tray apply: nothing changed");
      return;
    }
    if (auto it = icons_.find(s.icon_path); it != icons_.end()) image = it->second;
  }
  bool icon_installed = false, menu_installed = false;
  if (icon_changed) {
    if (!image) {
      log::error(kLogTarget, "Tray icon '{}' is not loaded", s.icon_path);
    } else if (Status st = o_.shell->set_tray_icon(*image); !st.ok()) {
      log::error(kLogTarget, "Failed to update tray icon '{}': {}", s.icon_path, st.error());
    } else {
      icon_installed = true;
    }
  }
  if (menu_changed) {
    auto built = build_tray_menu(s.menu, o_.updates_disabled && o_.updates_disabled());
    if (!built.ok()) {
      log::error(kLogTarget, "Failed to build tray menu: {}", built.error());
    } else if (Status st = o_.shell->set_tray_menu(built.value().menu); !st.ok()) {
      log::error(kLogTarget, "Failed to set tray menu: {}", st.error());
    } else {
      // A tooltip failure is only logged; the menu still counts as installed.
      if (Status tip = o_.shell->set_tray_tooltip(built.value().tooltip); !tip.ok())
        log::error(kLogTarget, "Failed to set tray tooltip: {}", tip.error());
      menu_installed = true;
    }
  }
  {
    // Records s, not latest_, which may have moved on meanwhile. A failed part stays unrecorded,
    // so the next apply sees a difference and retries it.
    std::lock_guard lock(mu_);
    if (icon_installed) applied_icon_ = s.icon_path;
    if (menu_installed) applied_menu_ = s.menu;
  }
  log::debug(kLogTarget, "tray apply: icon={} menu={} busy={} took={}", icon_changed ? s.icon_path : "unchanged",
             menu_changed ? "rebuilt" : "unchanged", s.menu.busy, took(std::chrono::steady_clock::now() - started));
}

// The title bypasses the snapshots: it is not kept, so one set before the icon exists is dropped.
void TrayController::set_tray_title(const std::optional<std::string>& title) {
  if (!icon_exists()) return;
  (void)o_.shell->set_tray_title(title);
}

}  // namespace velto::tray
