#include "clipboard/paste.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>

#include "clipboard/chords.h"
#include "clipboard/clipboard_backup.h"
#include "clipboard/clipboard_snapshot.h"
#include "clipboard/external_script.h"
#include "clipboard/log_target.h"
#include "logging/log.h"
#include "platform/keyboard/keyboard_types.h"

namespace velto::clipboard {
namespace {

using settings::ClipboardHandling;
using settings::PasteMethod;

// Runs `fn` on the locked simulator, or fails when it was never initialised.
template <class Fn>
Status with_simulator(const DeliveryContext& ctx, Fn fn) {
  if (!ctx.input) return make_error(kInputNotInitialised);
  std::lock_guard lock(ctx.input->mu);
  if (!ctx.input->simulator) return make_error(kInputNotInitialised);
  return fn(*ctx.input->simulator);
}

// The keys a paste must not be mixed with (see DeliveryContext::shortcut_keys): every modifier and
// the shortcuts' own keys.
std::vector<uint16_t> watched_keys(const DeliveryContext& ctx) {
  std::vector<uint16_t> watched(std::begin(platform::keyboard::kModifierKeyEvdev),
                                std::end(platform::keyboard::kModifierKeyEvdev));
  if (ctx.shortcut_keys)
    for (uint16_t key : ctx.shortcut_keys()) watched.push_back(key);
  return watched;
}

// Holds the typing back while a key that would spoil it is down: the user lets go of a
// shortcut's keys in any order and at any pace, and its end may come from the first key let go.
void wait_for_released_keys(const DeliveryContext& ctx) {
  if (!ctx.input) return;
  const std::vector<uint16_t> watched = watched_keys(ctx);
  auto held = [&]() -> std::vector<uint16_t> {
    std::lock_guard lock(ctx.input->mu);
    if (!ctx.input->simulator) return {};
    std::vector<uint16_t> out;
    for (uint16_t key : ctx.input->simulator->keys_down())
      if (std::find(watched.begin(), watched.end(), key) != watched.end()) out.push_back(key);
    return out;
  };
  std::chrono::milliseconds waited{0};
  for (auto down = held(); !down.empty(); down = held()) {
    if (waited >= ctx.key_release_limit) {
      log::warn(kTarget, "Keys {} are still down after {}ms; pasting anyway", fmt::join(down, ", "), waited.count());
      return;
    }
    ctx.sleep(ctx.key_release_step);
    waited += ctx.key_release_step;
  }
  if (waited.count() > 0) log::debug(kTarget, "Waited {}ms for the shortcut's keys to come up", waited.count());
}

// Sends the keys `keys` makes as one batch once none of the watched keys is down. The check and
// the keys go out together, so a shortcut pressed again while the text is on its way either
// comes before the check (the keys wait for it to be let go) or after the keys: it never joins
// the chord, and the chord never reaches the shortcut's grab instead of the focused window.
Status send_when_released(const DeliveryContext& ctx,
                          const std::function<Status(platform::input::InputSimulator&)>& keys) {
  if (!ctx.input) return make_error(kInputNotInitialised);
  const std::vector<uint16_t> watched = watched_keys(ctx);
  std::chrono::milliseconds waited{0};
  for (;;) {
    const bool give_up = waited >= ctx.key_release_limit;
    Result<bool> sent = [&]() -> Result<bool> {
      std::lock_guard lock(ctx.input->mu);
      if (!ctx.input->simulator) return make_error(kInputNotInitialised);
      auto& sim = *ctx.input->simulator;
      return sim.send_unless_held(give_up ? std::vector<uint16_t>{} : watched, [&] { return keys(sim); });
    }();
    if (!sent.ok()) return std::move(sent).take_error();
    if (sent.value()) break;
    ctx.sleep(ctx.key_release_step);
    waited += ctx.key_release_step;
  }
  if (waited >= ctx.key_release_limit)
    log::warn(kTarget, "The shortcut's keys are still down after {}ms; pasting anyway", waited.count());
  else if (waited.count() > 0)
    log::debug(kTarget, "Waited {}ms for the shortcut's keys to come up", waited.count());
  return Status::success();
}

Status chord_path(const std::string& text, const settings::AppSettings& s, const DeliveryContext& ctx) {
  uint64_t generation = take_paste_generation();
  bool keep = s.clipboard_handling == ClipboardHandling::DontModify;
  Borrow borrow;
  std::shared_ptr<PastedTextReads> reads;
  uint64_t stamp = 0;
  if (keep) {
    reads = std::make_shared<PastedTextReads>();
    borrow = borrow_clipboard(ctx, reads);
    stamp = keep_clipboard_backup(ctx, borrow.snapshot);
  }
  // A clipboard that cannot serve the text on demand still takes it whole; its restore then
  // follows the delay alone.
  if (reads && !publish_pasted_text(ctx, text, reads, stamp)) reads.reset();
  if (!reads) {
    Status written = write_text_to_clipboard(ctx, text);
    if (!written) {
      // Nothing of the paste is on the clipboard; left borrowed, the snapshot would come back
      // over whatever the user copies next.
      if (keep) return_unused_borrow(borrow, generation, ctx);
      return written;
    }
  }
  ctx.sleep(std::chrono::milliseconds(s.paste_delay_ms));
  // The window's reads are counted from the chord on, not from a wait for the user's keys.
  Status chord = send_when_released(ctx, [&](platform::input::InputSimulator& sim) {
    if (reads) reads->chord_starts();
    return send_paste_chord(s.paste_method, sim);
  });
  if (chord) ctx.sleep(kChordPause);
  if (!chord) {
    if (keep && !give_back_clipboard(borrow.snapshot, generation, ctx))
      log::info(kTarget, "Skipping clipboard restore: a newer paste is in progress");
    return chord;
  }
  if (keep)
    delayed_clipboard_restore(std::move(borrow.snapshot), std::chrono::milliseconds(s.paste_delay_after_ms),
                              generation, ctx, std::move(reads));
  return Status::success();
}

}  // namespace

std::string_view paste_method_log_name(PasteMethod method) { return settings::debug_name(method); }

Status paste_text(std::string text, const DeliveryContext& ctx) {
  const settings::AppSettings s = ctx.get_settings();
  if (s.append_trailing_space) text.push_back(' ');
  log::info(kTarget, "Using paste method: {}, delay before: {}ms, delay after: {}ms", paste_method_log_name(s.paste_method),
            s.paste_delay_ms, s.paste_delay_after_ms);
  // A chord waits for the keys as it goes out; typing and the user's script wait here.
  if (s.paste_method == PasteMethod::Direct || s.paste_method == PasteMethod::ExternalScript)
    wait_for_released_keys(ctx);

  switch (s.paste_method) {
    case PasteMethod::Direct: {
      Status typed = with_simulator(ctx, [&](platform::input::InputSimulator& sim) -> Status {
        if (text.empty()) return Status::success();
        Status t = sim.enter_text(text);
        if (!t) return std::move(t).with_context("Failed to send text directly").take_error();
        return Status::success();
      });
      if (!typed) return typed;
      break;
    }
    case PasteMethod::None:
      log::info(kTarget, "PasteMethod::None selected - skipping paste action");
      break;
    case PasteMethod::ExternalScript: {
      if (!s.external_script_path || s.external_script_path->empty())
        return make_error("External script path is not configured");
      log::info(kTarget, "Pasting via external script: {}", *s.external_script_path);
      Status ran = run_external_script(*s.external_script_path, text, ctx.external_script_timeout);
      if (!ran) return ran;
      break;
    }
    case PasteMethod::CtrlV:
    case PasteMethod::ShiftInsert:
    case PasteMethod::CtrlShiftV: {
      if (s.reliable_paste) {
        ReliablePasteOutcome outcome{ReliablePasteOutcome::Kind::Unavailable, "reliable paste is not available here"};
        if (ctx.reliable_paste)
          outcome = ctx.reliable_paste({text, s.paste_method, s.clipboard_handling, s.auto_submit, s.auto_submit_key}, ctx);
        if (outcome.kind == ReliablePasteOutcome::Kind::Published) return Status::success();
        if (outcome.kind == ReliablePasteOutcome::Kind::Failed) return make_error(outcome.message);
        log::warn(kTarget, "Reliable paste unavailable ({}); falling back to legacy paste", outcome.message);
      }
      Status pasted = chord_path(text, s, ctx);
      if (!pasted) return pasted;
      break;
    }
  }

  if (s.auto_submit && s.paste_method != PasteMethod::None) {
    ctx.sleep(kAutoSubmitWait);
    Status submitted = send_when_released(
        ctx, [&](platform::input::InputSimulator& sim) { return send_auto_submit_key(sim, s.auto_submit_key); });
    if (!submitted) log::warn(kTarget, "Paste succeeded, but auto-submit failed: {}", submitted.error());
  }

  if (s.clipboard_handling == ClipboardHandling::CopyToClipboard) {
    Status copied = write_text_to_clipboard(ctx, text);
    if (!copied) return copied;
  }
  return Status::success();
}

}  // namespace velto::clipboard
