/*
 * Watches for a keyboard grab by another program and, once it has lasted kSustainSeconds,
 * registers the keyed shortcuts with the shell as well. A monitor thread polls about once a second
 * and records what it sees in SecureInputState; a change ends in a tray refresh and an event
 * carrying the full status. reconcile_secure_input_fallback brings the shell registrations in line
 * with settings and state, whether the fallback starts, changes or ends. Other threads use the
 * same state, so flags are exchanged atomically, and the start time, the culprit and the fallback
 * lists have a mutex each.
 */
#include "secure_input/secure_input.h"

#include <algorithm>

#include "logging/log.h"
#include "nodra_keys/hotkey.h"
#include "nodra_keys/keys_label.h"

namespace velto::secure_input {
namespace {

using settings::ShortcutBinding;

// Call this with culprit_mu and fallback_mu released: the event's payload is built by locking both
// again.
void refresh_and_announce(SecureInputContext& ctx) {
  if (ctx.refresh_tray) ctx.refresh_tray();
  emit_secure_input_changed(ctx);
}

// A shell registration that should exist. It is degraded when the shell's version accepts
// modifiers on either side although the user chose one side.
struct Candidate {
  std::string id;
  ShortcutBinding shadow;
  bool degraded = false;
};

// A binding's text in the log as the user's keyboard names it ("Ctrl+Alt+Space").
std::string keys(const std::string& text) { return nodra_keys::shortcut_keys_label(text); }

// Id and key text alone decide whether a registration can stay; a change in another field of the
// binding does not cause it to be made again.
bool same_shadow(const ShortcutBinding& a, const ShortcutBinding& b) {
  return a.id == b.id && a.current_binding == b.current_binding;
}

}  // namespace

// Describes what a binding needs from the fallback. For a binding with only the left Ctrl bit,
// held differs from both, so one_sided is set and the right Ctrl bit is added to widened. A Ctrl
// that already carries both bits passes unchanged, and groups the binding does not use are not
// added.
Result<HotkeyShape> hotkey_shape(const std::string& text) {
  const nodra_keys::ParsedHotkey parsed = nodra_keys::parse_hotkey(text);
  if (!parsed.ok()) return make_error(parsed.error ? parsed.error->message() : "invalid hotkey");
  const nodra_keys::Hotkey& h = *parsed.hotkey;
  HotkeyShape shape;
  shape.has_key = h.key.has_value();
  shape.mouse_button = h.key && nodra_keys::is_mouse_button(*h.key);
  shape.uses_fn = h.modifiers.intersects(nodra_keys::Modifiers::FN);
  uint32_t widened = h.modifiers.bits;
  for (const auto& group : nodra_keys::kGroups) {
    const uint32_t both = group.left | group.right;
    const uint32_t held = h.modifiers.bits & both;
    if (held == 0) continue;
    if (held != both) shape.one_sided = true;
    widened |= both;
  }
  shape.widened = nodra_keys::to_binding_string(nodra_keys::Hotkey{nodra_keys::Modifiers(widened), h.key});
  return shape;
}

std::optional<SecureInputCulprit> secure_input_owner(SecureInputContext& ctx) {
  if (!ctx.probe) return std::nullopt;
  auto holder = ctx.probe->holder();
  if (!holder) return std::nullopt;
  SecureInputCulprit c;
  c.pid = holder->pid;
  c.name = holder->name.empty() ? "(process no longer running)" : holder->name;
  return c;
}

namespace {

// The bindings another program grabs are asked for again now and then, and whenever the focus
// has moved: such a program (a launcher, a window manager's menu) is often one that just came or
// went, and nothing tells the hook when it lets go of a key. Monitor thread only.
void recheck_held_bindings_when_due(SecureInputContext& ctx) {
  if (!ctx.recheck_held_bindings || !ctx.held_bindings) return;
  SecureInputState& st = *ctx.state;
  const uint64_t moves = ctx.probe ? ctx.probe->focus_moves() : 0;
  const bool moved = moves != st.focus_moves_seen;
  // Stored even when no binding is held, so that old focus moves do not trigger a recheck once one
  // is.
  st.focus_moves_seen = moves;
  const Clock::TimePoint now = ctx.clock->now();
  if (ctx.held_bindings().empty()) {
    // Clearing the time gives the next held binding a full interval of its own instead of what was
    // left of an earlier one.
    st.held_rechecked_at.reset();
    return;
  }
  // The first tick that sees a held binding only starts the timer, unless the focus has moved,
  // which leads to a recheck at once.
  if (!st.held_rechecked_at) st.held_rechecked_at = now;
  if (!moved && now - *st.held_rechecked_at < kHeldRecheckInterval) return;
  st.held_rechecked_at = now;
  log::debug(kLogTarget, "Asking again for the shortcuts another program held ({})",
             moved ? "the focus moved" : "timer");
  ctx.recheck_held_bindings();
}

// The grab watch's own reading and its state changes.
void poll_keyboard_grab(SecureInputContext& ctx);

}  // namespace

void poll_secure_input(SecureInputContext& ctx) {
  poll_keyboard_grab(ctx);
  recheck_held_bindings_when_due(ctx);
}

namespace {

// Whether the grab held now is a menu's of this process; `new_grab`: a grab began since the last
// tick (a menu's grab that ended and another program's that began in between count as two).
// Monitor thread only.
bool grab_is_own_menu(SecureInputContext& ctx, bool grabbed, bool new_grab) {
  SecureInputState& st = *ctx.state;
  const shell::OwnMenuState m = ctx.own_menus ? ctx.own_menus() : shell::OwnMenuState{};
  // The two values are compared as running counts: 3 shown and 2 closed means a menu is up now,
  // while 3 and 3 means it opened and closed between two ticks and has no grab to claim.
  const bool new_showing = m.panel_shown != st.menu_shown_seen && m.panel_shown > m.panel_closed;
  const bool closed = m.panel_closed != st.menu_closed_seen;
  st.menu_shown_seen = m.panel_shown;
  st.menu_closed_seen = m.panel_closed;
  // A showing that has ended must not claim a grab that begins later.
  if (closed) st.menu_showing_unclaimed = false;
  if (!grabbed) {
    st.grab_is_panel_menu = false;
    // The panel grabs the keyboard right after it says it shows the menu: a tick that falls
    // between the two leaves the showing to claim the grab at the next one.
    st.menu_showing_unclaimed = new_showing;
    return false;
  }
  // Once claimed, the grab stays the panel's over later ticks until the menu closes or another
  // grab begins. A new showing is tested first, because its own grab also counts as a new one.
  if (new_showing || st.menu_showing_unclaimed)
    st.grab_is_panel_menu = true;
  else if (closed || new_grab)
    st.grab_is_panel_menu = false;
  // A showing can claim one grab only; left set, it would also claim the next program's.
  st.menu_showing_unclaimed = false;
  return m.menu_open || st.grab_is_panel_menu;
}

// A menu of the process holding the keyboard is logged when it begins and once it has held it
// as long as another program's grab takes to count as sustained. Monitor thread only.
void note_own_menu_grab(SecureInputContext& ctx, bool own, bool new_grab) {
  SecureInputState& st = *ctx.state;
  // A new grab restarts the timing even when it too belongs to a menu, so two short menus in a row
  // do not add up to one long hold.
  if (!own || new_grab) {
    st.own_menu_grab_since.reset();
    st.own_menu_hold_logged = false;
    if (!own) return;
  }
  const Clock::TimePoint now = ctx.clock->now();
  if (!st.own_menu_grab_since) {
    st.own_menu_grab_since = now;
    log::debug(kLogTarget, "Keyboard grab by a menu of this process (the tray's, or a page's): not another program's");
    return;
  }
  // Logs once per hold, and leaves out times before the start, which a clock set back would give.
  if (st.own_menu_hold_logged || now < *st.own_menu_grab_since ||
      std::chrono::duration_cast<std::chrono::seconds>(now - *st.own_menu_grab_since).count() < kSustainSeconds)
    return;
  st.own_menu_hold_logged = true;
  log::debug(kLogTarget, "Keyboard held for {}s by a menu of this process: the shortcuts stay as they are",
             kSustainSeconds);
}

void poll_keyboard_grab(SecureInputContext& ctx) {
  SecureInputState& st = *ctx.state;
  const bool grabbed = ctx.probe && ctx.probe->keyboard_grabbed();
  const uint64_t grabs = ctx.probe ? ctx.probe->grabs_begun() : 0;
  // Comparing counts reveals a grab that ended and was followed by another between two ticks, when
  // grabbed reads true both times.
  const bool new_grab = grabs != st.grabs_seen;
  st.grabs_seen = grabs;
  const bool own = grab_is_own_menu(ctx, grabbed, new_grab);
  note_own_menu_grab(ctx, own, new_grab);
  const bool now_on = grabbed && !own;
  // The exchange stores the new value and returns the old one, which separates the tick where a
  // grab begins or ends from those where it merely goes on.
  const bool was_on = st.enabled.exchange(now_on);
  if (now_on) {
    if (!was_on) {
      // The holder is looked up only on the tick where the grab begins, and that answer is kept
      // until the grab ends.
      auto owner = secure_input_owner(ctx);
      if (owner)
        log::info(kLogTarget, "Keyboard grab began (held by pid {} '{}')", owner->pid, owner->name);
      else
        log::info(kLogTarget, "Keyboard grab began (no visible holder)");
      {
        std::lock_guard lock(st.since_mu);
        st.since = ctx.clock->now();
      }
      std::lock_guard lock(st.culprit_mu);
      st.culprit = std::move(owner);
    }
    // The fallback is already running for this grab, so later ticks neither warn nor reconcile
    // again.
    if (st.sustained) return;
    {
      std::lock_guard lock(st.since_mu);
      if (!st.since) return;
      const Clock::TimePoint now = ctx.clock->now();
      if (now < *st.since) return;
      // The cast drops fractions, so 2.9 seconds count as 2 and the limit is reached only after
      // that many full seconds.
      if (std::chrono::duration_cast<std::chrono::seconds>(now - *st.since).count() < kSustainSeconds) return;
    }
    log::warn(kLogTarget, "Keyboard grab held for {}s \u2014 keyed shortcuts are blocked; activating fallback",
              kSustainSeconds);
    // Must be set before reconciling, which reads it to decide whether registrations are wanted at
    // all.
    st.sustained = true;
    reconcile_secure_input_fallback(ctx);
    return;
  }

  // A refused shortcut recording stays flagged until the first tick on which no other program
  // holds the keyboard.
  const bool was_blocked = st.recorder_blocked.exchange(false);
  if (was_on) {
    log::info(kLogTarget, "Keyboard grab ended");
    {
      std::lock_guard lock(st.since_mu);
      st.since.reset();
    }
    {
      std::lock_guard lock(st.culprit_mu);
      st.culprit.reset();
    }
    // Reconciling announces the change itself, so the direct announcement is needed only when the
    // grab ended before it became sustained.
    if (st.sustained.exchange(false))
      reconcile_secure_input_fallback(ctx);
    else
      refresh_and_announce(ctx);
    return;
  }
  // Reached when the previous tick saw no foreign grab either. A recording attempt may still have
  // been refused during a grab that came and went between the ticks, and its warning has to be
  // taken down.
  if (st.sustained.exchange(false))
    reconcile_secure_input_fallback(ctx);
  else if (was_blocked)
    refresh_and_announce(ctx);
}

}  // namespace

// Works out which shell registrations should exist, removes those that no longer match, adds the
// missing ones and publishes the result. It can be called whenever an input changes, since
// registrations that still fit are left alone.
void reconcile_secure_input_fallback(SecureInputContext& ctx) {
  SecureInputState& st = *ctx.state;
  {
    // Held for the whole pass, calls to the shortcut service included, so that passes from the
    // monitor and from set_recording_active cannot interleave. fallback_mu is taken only for the
    // brief exchanges at both ends, so a status request need not wait for the service; during a
    // pass it sees empty lists.
    std::lock_guard reconciling(st.reconcile_lock);
    std::vector<ShortcutBinding> old;
    {
      std::lock_guard lock(st.fallback_mu);
      old = std::move(st.shadows);
      // A moved-from vector has no specified content, so it is emptied explicitly.
      st.shadows.clear();
      st.covered_bindings.clear();
      st.degraded_bindings.clear();
      st.uncovered_bindings.clear();
    }

    const settings::AppSettings s = ctx.settings();
    const bool initialized = ctx.shortcuts && ctx.shortcuts->shortcuts_initialized();
    // When this is false no candidates are collected, all old registrations then count as removed,
    // and the same steps below take the fallback down.
    const bool active =
        st.sustained && initialized && s.keyboard_implementation == settings::KeyboardImplementation::NodraKeys;

    std::vector<Candidate> candidates;
    std::vector<std::string> covered, degraded, uncovered;
    int immune = 0;
    if (active) {
      for (const auto& [id, binding] : s.bindings) {
        const std::string& text = binding.current_binding;
        // These two are skipped without being listed as uncovered, because they have nothing to do
        // at the moment: cancel outside a recording, and post-processing while it is switched off.
        if (id == "cancel" && !st.recording_active) continue;
        if (id == "transcribe_with_post_process" && !s.post_process_enabled) continue;
        auto shape = hotkey_shape(text);
        if (!shape.ok()) {
          log::warn(kLogTarget, "Keyboard-grab fallback: '{}' has unparseable binding '{}', skipping", id, text);
          uncovered.push_back(id);
          continue;
        }
        // Modifier-only and mouse bindings count as immune and do not add to the user impact
        // reported below.
        if (!shape->has_key) {
          log::debug(kLogTarget, "Keyboard-grab fallback: '{}' ('{}') is modifier-only \u2014 immune, no shadow needed",
                     id, keys(text));
          ++immune;
          continue;
        }
        if (shape->mouse_button) {
          log::debug(kLogTarget, "Keyboard-grab fallback: '{}' ('{}') is mouse-based \u2014 immune, no shadow needed",
                     id, keys(text));
          ++immune;
          continue;
        }
        if (shape->uses_fn) {
          log::warn(kLogTarget, "Keyboard-grab fallback: '{}' ('{}') cannot be expressed as a shell key grab", id,
                    keys(text));
          uncovered.push_back(id);
          continue;
        }
        ShortcutBinding shadow = binding;
        shadow.current_binding = shape->widened;
        candidates.push_back({id, std::move(shadow), shape->one_sided});
      }
    }

    std::vector<ShortcutBinding> kept, removed;
    for (auto& o : old) {
      // The match is worked out before the entry is moved, since the test still reads it.
      const bool keep =
          std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return same_shadow(c.shadow, o); });
      (keep ? kept : removed).push_back(std::move(o));
    }
    if (!removed.empty())
      log::info(kLogTarget, "Keyboard-grab fallback reconciling: removing {} shell key grab(s), keeping {}",
                removed.size(), kept.size());
    // Removal comes before registration, so a binding whose keys changed gives up its old
    // registration before asking for the new one.
    for (const auto& r : removed) {
      // Forgotten even when the service refuses: it no longer holds what we asked for.
      if (!ctx.shortcuts) continue;
      if (Status un = ctx.shortcuts->unregister_shell_shortcut(r); !un.ok())
        log::warn(kLogTarget, "Keyboard-grab fallback: failed to unregister '{}': {}", keys(r.current_binding),
                  un.error());
    }

    std::vector<ShortcutBinding> shadows;
    for (const auto& c : candidates) {
      // A registration that was kept is carried over without asking the service again, and goes
      // back into the same list as before.
      auto k = std::find_if(kept.begin(), kept.end(), [&](const ShortcutBinding& b) { return same_shadow(b, c.shadow); });
      if (k != kept.end()) {
        log::debug(kLogTarget,
                   "Keyboard-grab fallback: '{}' still registered with the shell's key grabs as '{}', left untouched",
                   c.id, keys(c.shadow.current_binding));
        shadows.push_back(*k);
        (c.degraded ? degraded : covered).push_back(c.id);
        continue;
      }
      // ctx.shortcuts is not null here: candidates exist only when active is true, which requires
      // an initialized service.
      if (Status reg = ctx.shortcuts->register_shell_shortcut(c.shadow); !reg.ok()) {
        log::warn(kLogTarget, "Keyboard-grab fallback: could not cover '{}' ('{}'): {}", c.id,
                  keys(c.shadow.current_binding), reg.error());
        // A refused binding stays out of shadows, so the next pass finds no earlier registration
        // for it and tries again.
        uncovered.push_back(c.id);
        continue;
      }
      log::info(kLogTarget, "Keyboard-grab fallback: '{}' registered with the shell's key grabs as '{}'{}", c.id,
                keys(c.shadow.current_binding), c.degraded ? " (widened to either side)" : "");
      shadows.push_back(c.shadow);
      (c.degraded ? degraded : covered).push_back(c.id);
    }

    if (active) {
      const bool impact = !degraded.empty() || !uncovered.empty();
      log::info(kLogTarget,
                "Keyboard-grab fallback active: {} covered, {} degraded, {} uncovered, {} immune (user impact: {})",
                covered.size(), degraded.size(), uncovered.size(), immune, impact);
    } else if (st.sustained && !initialized) {
      log::debug(kLogTarget, "Keyboard-grab fallback deferred until shortcuts are initialized");
    }

    // All four lists are replaced under one lock, so a reader cannot see the bindings of one pass
    // beside the registrations of another.
    std::lock_guard lock(st.fallback_mu);
    st.shadows = std::move(shadows);
    st.covered_bindings = std::move(covered);
    st.degraded_bindings = std::move(degraded);
    st.uncovered_bindings = std::move(uncovered);
  }
  // Runs after both locks are released, and also when nothing changed, so callers need no
  // announcement of their own.
  refresh_and_announce(ctx);
}

Status check_binding_capture(SecureInputContext& ctx) {
  if (!ctx.probe || !ctx.probe->keyboard_grabbed()) return {};
  // Only the first refused attempt warns and announces; repeated ones return the same error
  // quietly until the monitor clears the flag.
  if (!ctx.state->recorder_blocked.exchange(true)) {
    log::warn(kLogTarget, "Keyboard grab: shortcut recording attempt blocked \u2014 surfacing warning");
    refresh_and_announce(ctx);
  }
  return make_error("secure-input-active");
}

SecureInputStatus build_secure_input_status(SecureInputContext& ctx) {
  SecureInputState& st = *ctx.state;
  SecureInputStatus out;
  // Asked of the probe directly, whereas the culprit comes from the monitor's last tick, so for up
  // to about a second a new grab can show as enabled without a culprit.
  out.enabled = ctx.probe && ctx.probe->keyboard_grabbed();
  {
    std::lock_guard lock(st.culprit_mu);
    if (st.culprit) {
      out.culprit_pid = st.culprit->pid;
      out.culprit_name = st.culprit->name;
    }
  }
  // The culprit's lock has been released by now, so these two mutexes are not held together.
  std::lock_guard lock(st.fallback_mu);
  out.sustained = st.sustained;
  out.fallback_active = !st.shadows.empty();
  out.covered_bindings = st.covered_bindings;
  out.degraded_bindings = st.degraded_bindings;
  out.uncovered_bindings = st.uncovered_bindings;
  out.recorder_blocked = st.recorder_blocked;
  if (ctx.held_bindings) out.held_bindings = ctx.held_bindings();
  return out;
}

void emit_secure_input_changed(SecureInputContext& ctx) {
  if (!ctx.events) return;
  ctx.events->emit("secure-input-changed", nlohmann::json(to_json(build_secure_input_status(ctx))));
}

void set_recording_active(const std::shared_ptr<SecureInputContext>& ctx, bool active,
                          const std::function<void(std::function<void()>)>& spawn) {
  // Stored before the pass is started, so that it sees the new value when deciding about the
  // cancel shortcut. Without a sustained grab no pass is needed, as the one that starts the
  // fallback reads the flag itself.
  ctx->state->recording_active = active;
  // The task holds its own shared pointer, which keeps the context alive until the pass has run.
  if (ctx->state->sustained && spawn) spawn([ctx] { reconcile_secure_input_fallback(*ctx); });
}

SecureInputMonitor::SecureInputMonitor(std::shared_ptr<SecureInputContext> ctx) : ctx_(std::move(ctx)) {
  // The loop sleeps before it polls, so the first reading comes about a second after the start,
  // and a stop request ends it during the sleep.
  thread_ = std::thread([this] {
    log::info(kLogTarget, "secure-input monitor started");
    while (ctx_->clock->sleep_for(std::chrono::seconds(1), stop_)) poll_secure_input(*ctx_);
  });
}

std::unique_ptr<SecureInputMonitor> SecureInputMonitor::start(std::shared_ptr<SecureInputContext> ctx) {
  // A second call for the same context returns null. The destructor leaves the flag set, so
  // destroying the monitor does not make room for another.
  if (ctx->state->monitor_started.exchange(true)) return nullptr;
  return std::unique_ptr<SecureInputMonitor>(new SecureInputMonitor(std::move(ctx)));
}

SecureInputMonitor::~SecureInputMonitor() {
  // The stop has to be requested before joining, or the join would wait on a loop that does not
  // end. A tick already running finishes first.
  stop_.request_stop();
  thread_.join();
}

}  // namespace velto::secure_input
