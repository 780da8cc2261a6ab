/*
 * Lends the user's clipboard to a paste and gives it back afterwards. borrow_clipboard saves the
 * content, publish_pasted_text puts the paste's text in its place, and delayed_clipboard_restore
 * has a background job return the content through give_back_clipboard. Pastes that overlap share
 * one saved snapshot in ctx.borrowed, guarded by its mutex, and a global generation number lets
 * only the newest of them give it back. The backup file is kept in step with what is held.
 */
#include "clipboard/clipboard_snapshot.h"

#include <thread>

#include <fmt/format.h>

#include "clipboard/borrowed_clipboard.h"
#include "clipboard/clipboard_backup.h"
#include "clipboard/log_target.h"
#include "logging/log.h"
#include "utils/task_threads.h"

namespace velto::clipboard {

// The newest paste's number, 0 before the first. A restore carrying another number has been
// overtaken and must leave the clipboard alone.
std::atomic<uint64_t> paste_generation{0};

// fetch_add returns the old value, so the first caller gets 1 and the next 2, even when both call
// at once.
uint64_t take_paste_generation() { return paste_generation.fetch_add(1) + 1; }

// Formats and text are read separately, so a text may still be saved when the formats cannot be.
// read_failed keeps an unreadable clipboard apart from an empty one, which matters on restore:
// only the empty one is restored by clearing.
ClipboardSnapshot capture_clipboard_snapshot(const DeliveryContext& ctx) {
  ClipboardSnapshot snap;
  if (!ctx.clipboard) {
    snap.read_failed = true;
    return snap;
  }
  auto formats = ctx.clipboard->read_formats(ctx.snapshot_max_bytes);
  if (formats.ok()) {
    snap.formats = std::move(formats.value());
  } else {
    snap.read_failed = true;
    log::warn(kTarget, "Could not save the clipboard before pasting: {}", formats.error());
  }
  auto text = ctx.clipboard->read_text();
  if (text.ok() && !text.value().empty()) snap.text = std::move(text.value());
  return snap;
}

Status write_text_to_clipboard(const DeliveryContext& ctx, const std::string& text) {
  if (!ctx.clipboard)
    return make_error(fmt::format("Failed to write to clipboard: {}", platform::clipboard::kNotSupported));
  Status s = ctx.clipboard->write_text(text);
  if (!s) return std::move(s).with_context("Failed to write to clipboard").take_error();
  return Status::success();
}

namespace {

// Puts the snapshot's formats back as `holding` says; the other cases as
// restore_clipboard_snapshot. The formats' result, success otherwise.
Status put_back(const ClipboardSnapshot& snapshot, const DeliveryContext& ctx, bool log_image,
                platform::clipboard::Holding holding) {
  if (!snapshot.formats.empty()) {
    bool image = false;
    // rfind from position 0 matches at the start only: "image/png" counts as an image,
    // "x-image/png" does not.
    for (const auto& f : snapshot.formats) image = image || f.format.rfind("image/", 0) == 0;
    if (image && !snapshot.text && log_image) log::info(kTarget, "Restoring image to clipboard");
    return ctx.clipboard->hold_formats(snapshot.formats, std::move(holding));
  }
  // Reached only without formats. Clearing has to stay the last choice, as it is right only when
  // the earlier content was read and found empty.
  if (snapshot.text) {
    (void)write_text_to_clipboard(ctx, *snapshot.text);
  } else if (snapshot.read_failed) {
    log::warn(kTarget, "Leaving the clipboard as it is: its previous content could not be read");
  } else {
    (void)ctx.clipboard->clear();
  }
  return Status::success();
}

}  // namespace

void restore_clipboard_snapshot(const ClipboardSnapshot& snapshot, const DeliveryContext& ctx, bool log_image) {
  if (!ctx.clipboard) return;
  (void)put_back(snapshot, ctx, log_image, {});
}

std::shared_ptr<BorrowedClipboard> new_borrowed_clipboard() { return std::make_shared<BorrowedClipboard>(); }

void PastedTextReads::chord_starts() {
  std::lock_guard lock(mu_);
  chord_started_ = true;
}

void PastedTextReads::text_read() {
  std::lock_guard lock(mu_);
  // A read before the chord is a clipboard manager's, not the target's.
  if (!chord_started_) return;
  done_ = true;
  cv_.notify_all();
}

// Losing the clipboard ends the wait as a read does, but needs no chord first. lost_ stays set,
// which tells the next borrow that the clipboard has moved on from this paste's text.
void PastedTextReads::owner_lost() {
  std::lock_guard lock(mu_);
  done_ = true;
  lost_ = true;
  cv_.notify_all();
}

bool PastedTextReads::lost() {
  std::lock_guard lock(mu_);
  return lost_;
}

// False only when the limit runs out with the text neither read nor lost and no stop requested, so
// an ending process does not cause the caller's timeout warning.
bool PastedTextReads::wait(std::chrono::milliseconds limit, std::stop_token stop) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, stop, limit, [&] { return done_; }) || stop.stop_requested();
}

// Say the user has "A" and a first paste puts "one" over it. A second paste arriving before the
// restore is handed the saved "A", since a new capture would save "one" as the user's content. Had
// the user copied "B" meanwhile, the first paste's reads would be lost, and "B" would be captured
// instead.
Borrow borrow_clipboard(const DeliveryContext& ctx, std::shared_ptr<PastedTextReads> reads) {
  BorrowedClipboard& b = *ctx.borrowed;
  std::lock_guard lock(b.mu);
  const bool taken_since = b.latest_reads && b.latest_reads->lost();
  Borrow borrow;
  if (b.snapshot && !taken_since) {
    log::debug(kTarget, "The clipboard still holds an earlier paste's text; keeping what the user had before it");
    borrow.handed_on = true;
  } else {
    b.snapshot = capture_clipboard_snapshot(ctx);
  }
  // Replaced only after the check above, which needs the previous paste's reads.
  b.latest_reads = std::move(reads);
  borrow.snapshot = *b.snapshot;
  return borrow;
}

namespace {

// Puts the user's clipboard back held at the backup file's stamp, so the file stays true of what
// Velto holds; when that cannot be (another program, or Velto itself, took the clipboard since),
// it comes back held now and the file names the new stamp. The file goes once another program
// takes the clipboard from it. With no formats to hold there is nothing to keep on disk.
void put_back_and_keep(const ClipboardSnapshot& snapshot, const DeliveryContext& ctx) {
  if (!ctx.clipboard) return;
  if (snapshot.formats.empty()) {
    restore_clipboard_snapshot(snapshot, ctx);
    forget_clipboard_backup(ctx);
    return;
  }
  const uint64_t kept = kept_clipboard_stamp(ctx);
  uint64_t epoch = 0;
  auto when_taken = forget_when_taken(ctx, &epoch);
  // With 40 in the file and the clipboard not taken since, the content is held at 40 and the file
  // needs no change. If that is refused, it is held as of now, say at 57, and 57 is written to the
  // file. The epoch stops that write when the clipboard is taken between the hold and the write.
  // The image message is left to the first attempt if there was one.
  if (kept && put_back(snapshot, ctx, true, {kept, when_taken}).ok()) return;
  if (put_back(snapshot, ctx, kept == 0, {0, when_taken}).ok())
    rekeep_clipboard_backup(ctx, snapshot, ctx.clipboard->owner_stamp(), epoch);
}

}  // namespace

// The generation check, the restore and the reset share one lock, so no borrow can slip in between
// and capture a half-returned state. False means that a newer paste has taken over and nothing was
// touched.
bool give_back_clipboard(const ClipboardSnapshot& snapshot, uint64_t generation, const DeliveryContext& ctx) {
  BorrowedClipboard& b = *ctx.borrowed;
  std::lock_guard lock(b.mu);
  if (paste_generation.load() != generation) return false;
  put_back_and_keep(snapshot, ctx);
  // Without this reset the next paste would be handed this old snapshot instead of capturing what
  // the user has by then.
  b.snapshot.reset();
  b.latest_reads.reset();
  return true;
}

void return_unused_borrow(const Borrow& borrow, uint64_t generation, const DeliveryContext& ctx) {
  // A handed-on borrow means an earlier paste's text may still be there, and a nonzero stamp means
  // Velto holds the clipboard; both need a real restore. Otherwise there is nothing of Velto's to
  // replace, and only the file and the shared state are dropped.
  if (borrow.handed_on || (ctx.clipboard && ctx.clipboard->owner_stamp() != 0)) {
    if (!give_back_clipboard(borrow.snapshot, generation, ctx))
      log::info(kTarget, "Skipping clipboard restore: a newer paste is in progress");
    return;
  }
  // Locked only on this path, because give_back_clipboard takes the same mutex itself.
  BorrowedClipboard& b = *ctx.borrowed;
  std::lock_guard lock(b.mu);
  if (paste_generation.load() != generation) return;
  forget_clipboard_backup(ctx);
  b.snapshot.reset();
  b.latest_reads.reset();
}

bool clipboard_borrowed(const DeliveryContext& ctx) {
  std::lock_guard lock(ctx.borrowed->mu);
  return ctx.borrowed->snapshot.has_value();
}

bool publish_pasted_text(const DeliveryContext& ctx, const std::string& text, std::shared_ptr<PastedTextReads> reads,
                         uint64_t stamp) {
  if (!ctx.clipboard) return false;
  platform::clipboard::LazyText lazy;
  lazy.text = text;
  // Both callbacks share ownership of reads, so they can still arrive after the paste itself has
  // returned.
  lazy.on_text_read = [reads] { reads->text_read(); };
  lazy.on_owner_lost = [reads] { reads->owner_lost(); };
  lazy.at_stamp = stamp;
  return ctx.clipboard->publish_lazy_text(std::move(lazy)).ok();
}

void delayed_clipboard_restore(ClipboardSnapshot snapshot, std::chrono::milliseconds delay, uint64_t generation,
                               DeliveryContext ctx, std::shared_ptr<PastedTextReads> reads) {
  // Shared with the job, so that a job that cannot start leaves it here (it may be large).
  auto saved = std::make_shared<const ClipboardSnapshot>(std::move(snapshot));
  auto job = [saved, delay, generation, ctx, reads](std::stop_token stop) {
    // The delay runs before the wait for the read; a paste_read_limit of zero skips that wait,
    // leaving the delay alone to time the restore.
    if (delay.count() > 0) ctx.sleep(delay);
    // An ending process puts the clipboard back without waiting for the read.
    if (reads && ctx.paste_read_limit.count() > 0 && !reads->wait(ctx.paste_read_limit, std::move(stop)))
      log::warn(kTarget, "The pasted text was not asked for within {} ms; putting the clipboard back anyway",
                ctx.paste_read_limit.count());
    if (!give_back_clipboard(*saved, generation, ctx))
      log::info(kTarget, "Skipping clipboard restore: a newer paste is in progress");
  };
  Status started = [&] {
    // Keeps finish_clipboard_restores from swapping the thread set out while a job is being added
    // to it.
    std::lock_guard lock(ctx.borrowed->restores_mu);
    return ctx.borrowed->restores->spawn(std::move(job));
  }();
  if (started) return;
  // Left for later, the borrowed clipboard would never come back.
  log::warn(kTarget, "Putting the clipboard back at once: {}", started.error());
  if (!give_back_clipboard(*saved, generation, ctx))
    log::info(kTarget, "Skipping clipboard restore: a newer paste is in progress");
}

void finish_clipboard_restores(const DeliveryContext& ctx) {
  std::unique_ptr<TaskThreads> pending;
  {
    std::lock_guard lock(ctx.borrowed->restores_mu);
    // Swapped under the lock but joined outside it, so a restore begun during the join goes to the
    // fresh set instead of blocking. The stop cuts short the jobs' wait for a read, and each then
    // still tries to give the clipboard back.
    pending = std::exchange(ctx.borrowed->restores, std::make_unique<TaskThreads>("clipboard restore"));
  }
  pending->stop_and_join();
}

}  // namespace velto::clipboard
