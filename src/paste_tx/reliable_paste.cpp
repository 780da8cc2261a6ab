/*
 * Pastes by offering the text on the clipboard as a lazy promise, sending the paste chord, and
 * putting the clipboard back once the target has read it. publish_paste_promise does the first
 * half under the simulator's lock and hands the promise to a watcher thread, which polls the
 * recorded reads and settles it. finish_paste_promise is the shared end, reached from the watcher,
 * from the next paste, or at once on a failure. Locks are taken in the order simulator, promise,
 * provider state.
 */
#include "paste_tx/reliable_paste.h"

#include <thread>

#include "clipboard/chords.h"
#include "clipboard/paste.h"
#include "logging/log.h"
#include "utils/clock.h"
#include "utils/mutex.h"
#include "utils/task_threads.h"

namespace velto::paste_tx {
namespace {

constexpr const char* kTarget = "nodra_app_lib::paste_tx::macos";
using Steady = std::chrono::steady_clock;
using clipboard::ReliablePasteOutcome;

Mutex g_current_mu;
// The last published promise until it is settled or the next paste takes it out. The mutex covers
// the pointer alone; the promise's fields have their own lock.
std::shared_ptr<PastePromise> g_current VELTO_GUARDED_BY(g_current_mu);

// A watcher outlives the paste that started it, so its thread belongs to the process; the owner is
// destroyed with the process's static objects, which stops a watcher still polling (its paste is
// then left unsettled, as the process is ending).
TaskThreads& watcher_threads() {
  static TaskThreads threads("reliable paste watcher");
  return threads;
}

// Reads made before the chord do not count, as they cannot be the target answering it. The caller
// holds the state's lock.
bool read_after_chord(const PasteProviderState& s) {
  if (!s.chord_at) return false;
  for (auto t : s.reads)
    if (t >= *s.chord_at) return true;
  return false;
}

// With the chord at 10 ms and reads at 5, 12 and 30 ms this gives 30 ms; with the read at 5 ms
// alone it gives nothing. The caller holds the state's lock.
std::optional<Instant> last_read_after_chord(const PasteProviderState& s) {
  std::optional<Instant> last;
  if (!s.chord_at) return last;
  for (auto t : s.reads)
    if (t >= *s.chord_at && (!last || t > *last)) last = t;
  return last;
}

// The pointer is cleared after the work, so whoever finds no current promise does not race this
// restore. The comparison matters because a newer paste may have put its own promise there
// meanwhile.
void settle_paste_promise(const std::shared_ptr<PastePromise>& promise, const clipboard::DeliveryContext& ctx) {
  finish_paste_promise(promise, ctx, nullptr);
  MutexLock lock(g_current_mu);
  if (g_current == promise) g_current.reset();
}

// Polls until one of three things holds: ownership was lost, the last read after the chord is
// `quiet` old, or the limit counted from publishing has passed. With quiet 40 ms and a limit of
// 150 ms, a single read at 30 ms settles near 70 ms. It leaves without settling when stopped or
// when someone else finished the promise.
void watch_paste_promise(std::shared_ptr<PastePromise> promise, clipboard::DeliveryContext ctx,
                         ReliablePasteTiming timing, std::stop_token stop) {
  for (;;) {
    if (!real_clock().sleep_for(timing.poll, stop)) return;
    const char* reason = nullptr;
    {
      std::lock_guard plock(promise->mu);
      if (promise->finished) return;
      std::lock_guard slock(promise->state->mu);
      const auto& s = *promise->state;
      auto now = Steady::now();
      auto last = last_read_after_chord(s);
      if (s.owner_changed) {
        reason = "[reliable-paste] settling: clipboard ownership lost";
      } else if (last && now - *last >= timing.quiet) {
        reason = "[reliable-paste] settling: reads went quiet";
      } else if (now - s.published_at >= (s.chord_failed ? timing.chord_failed_limit : timing.no_read_limit)) {
        // A target that reads again within each quiet period ends here too, so repeated reads
        // cannot hold the clipboard past the limit; the log line is then the same as for quiet
        // reads.
        reason = last ? "[reliable-paste] settling: reads went quiet"
                 : s.chord_failed ? "[reliable-paste] settling: chord injection failed, restoring quickly"
                                  : "[reliable-paste] settling: no read within timeout, restoring anyway";
      }
    }
    // Both locks are released by now, which is required: settling takes them again.
    if (!reason) continue;
    log::info(kTarget, "{}", reason);
    // Captures copies, because the main thread may run this after the watcher has returned.
    auto settle = [promise, ctx] { settle_paste_promise(promise, ctx); };
    if (ctx.run_on_main)
      ctx.run_on_main(settle);
    else
      settle();
    return;
  }
}

}  // namespace

std::shared_ptr<PastePromise> current_paste_promise() {
  MutexLock lock(g_current_mu);
  return g_current;
}

// The first caller to set `finished` does the work; later ones return at once. `locked` is the
// simulator when the caller already holds ctx.input->mu, and null otherwise: passing null while
// holding it would lock the same mutex twice.
void finish_paste_promise(const std::shared_ptr<PastePromise>& promise, const clipboard::DeliveryContext& ctx,
                          platform::input::InputSimulator* locked) {
  // Decided under the promise's lock, acted on after it: publishing holds the simulator's lock
  // while it finishes the previous promise, so holding a promise's lock while waiting for the
  // simulator would deadlock against a watcher settling that same promise.
  bool was_read = false, owner_changed = false;
  {
    std::lock_guard plock(promise->mu);
    if (promise->finished) return;
    promise->finished = true;
    std::lock_guard slock(promise->state->mu);
    was_read = read_after_chord(*promise->state);
    owner_changed = promise->state->owner_changed;
  }
  // Without a read after the chord the submit key is withheld, since it would submit a field that
  // never received the text.
  if (was_read && promise->auto_submit) {
    if (locked) {
      (void)clipboard::send_auto_submit_key(*locked, promise->auto_submit_key);
    } else if (ctx.input) {
      std::lock_guard ilock(ctx.input->mu);
      if (ctx.input->simulator) (void)clipboard::send_auto_submit_key(*ctx.input->simulator, promise->auto_submit_key);
    }
  }
  // Either sign of a foreign write is enough to keep away: published as change 7 and now at 8, the
  // clipboard holds someone else's content, which a restore would destroy.
  if (!owner_changed && ctx.clipboard && ctx.clipboard->change_count() == promise->change_count) {
    if (promise->clipboard_handling == settings::ClipboardHandling::CopyToClipboard) {
      (void)ctx.clipboard->write_text(promise->text);
      log::info(kTarget, "[reliable-paste] left transcript on clipboard as plain text");
    } else {
      clipboard::restore_clipboard_snapshot(promise->snapshot, ctx, false);
      log::info(kTarget, "[reliable-paste] restored previous clipboard");
    }
  } else {
    log::info(kTarget, "[reliable-paste] clipboard changed externally; leaving it untouched");
  }
  // Set last, after the key and the clipboard work. `finished` says that someone has taken the
  // promise on, `settled` that the work is over.
  std::lock_guard plock(promise->mu);
  promise->settled = true;
}

// The simulator's lock is held to the end, so pastes through one context run one after another.
// Unavailable is returned before any chord is sent, which lets the caller paste another way;
// Failed means the chord itself went wrong.
ReliablePasteOutcome publish_paste_promise(const clipboard::ReliablePasteRequest& request,
                                           const clipboard::DeliveryContext& ctx, const ReliablePasteTiming& timing) {
  using Kind = ReliablePasteOutcome::Kind;
  if (!ctx.input) return {Kind::Unavailable, clipboard::kInputNotInitialised};
  std::lock_guard ilock(ctx.input->mu);
  if (!ctx.input->simulator) return {Kind::Unavailable, clipboard::kInputNotInitialised};
  auto& sim = *ctx.input->simulator;
  if (!ctx.clipboard) return {Kind::Unavailable, platform::clipboard::kNotSupported};

  std::shared_ptr<PastePromise> previous;
  {
    MutexLock lock(g_current_mu);
    previous = std::move(g_current);
    g_current.reset();
  }
  // Must come before the snapshot, which would otherwise capture the previous transcript instead
  // of the user's content. It also sends the previous paste's submit key before the new chord.
  if (previous) finish_paste_promise(previous, ctx, &sim);

  auto snapshot = clipboard::capture_clipboard_snapshot(ctx);
  auto state = std::make_shared<PasteProviderState>();
  state->published_at = Steady::now();

  platform::clipboard::LazyText lazy;
  lazy.text = request.text;
  lazy.marker_formats.assign(std::begin(kMarkerTypes), std::end(kMarkerTypes));
  // The clipboard may keep these callbacks longer than the paste lives; a weak pointer lets a late
  // read or loss pass without effect.
  std::weak_ptr<PasteProviderState> weak = state;
  lazy.on_text_read = [weak] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    auto now = Steady::now();
    s->reads.push_back(now);
    if (!s->first_read_logged && s->chord_at && now >= *s->chord_at) {
      s->first_read_logged = true;
      log::info(kTarget, "[reliable-paste] clipboard read {}ms after chord",
                std::chrono::duration_cast<std::chrono::milliseconds>(now - *s->chord_at).count());
    }
  };
  lazy.on_owner_lost = [weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->owner_changed = true;
    }
  };
  auto published = ctx.clipboard->publish_lazy_text(std::move(lazy));
  if (!published.ok()) return {Kind::Unavailable, "declareTypes:owner: failed"};
  log::info(kTarget, "[reliable-paste] published transcript as lazy promise (changeCount {})", published.value());

  {
    std::lock_guard lock(state->mu);
    // Set before sending, because the target can read while send_paste_chord is still running, and
    // such a read has to count.
    state->chord_at = Steady::now();
  }
  Status chord = clipboard::send_paste_chord(request.method, sim);
  if (chord) ctx.sleep(clipboard::kChordPause);

  auto promise = std::make_shared<PastePromise>();
  promise->text = request.text;
  promise->snapshot = std::move(snapshot);
  promise->state = state;
  promise->change_count = published.value();
  promise->auto_submit = request.auto_submit;
  promise->clipboard_handling = request.clipboard_handling;
  promise->auto_submit_key = request.auto_submit_key;

  if (!chord) {
    {
      std::lock_guard lock(state->mu);
      state->chord_failed = true;
    }
    log::error(kTarget, "[reliable-paste] failed to send paste chord: {}", chord.error());
    // Settled at once: the text never reached the target, so the caller must hear of it.
    finish_paste_promise(promise, ctx, &sim);
    return {Kind::Failed, chord.error()};
  }
  log::info(kTarget, "[reliable-paste] paste chord sent ({})", clipboard::paste_method_log_name(request.method));

  {
    MutexLock lock(g_current_mu);
    // Stored before the watcher starts; if the watcher settled first, a finished promise would be
    // put here afterwards and stay.
    g_current = promise;
  }
  // Everything is captured by value, as the watcher runs on after this call's references are gone.
  Status watching = watcher_threads().spawn([promise, ctx, timing](std::stop_token stop) {
    watch_paste_promise(promise, ctx, timing, stop);
  });
  if (!watching) {
    // Nothing would settle it later: settle now, as a paste nobody read.
    log::error(kTarget, "[reliable-paste] no watcher ({}); settling at once", watching.error());
    finish_paste_promise(promise, ctx, &sim);
  }
  // Also returned when no watcher could start: the chord has gone out, and any other result would
  // tell the caller that the paste had not been made.
  return {Kind::Published, {}};
}

// The hook uses the context passed at each call, not the one it was installed in, so it keeps
// working in copies of that context.
void install_reliable_paste(clipboard::DeliveryContext& ctx, ReliablePasteTiming timing) {
  ctx.reliable_paste = [timing](const clipboard::ReliablePasteRequest& req, const clipboard::DeliveryContext& c) {
    return publish_paste_promise(req, c, timing);
  };
}

}  // namespace velto::paste_tx
