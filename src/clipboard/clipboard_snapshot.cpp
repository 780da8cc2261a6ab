#include "clipboard/clipboard_snapshot.h"

#include <thread>

#include <fmt/format.h>

#include "clipboard/clipboard_backup.h"
#include "clipboard/log_target.h"
#include "logging/log.h"
#include "utils/task_threads.h"

namespace velto::clipboard {

std::atomic<uint64_t> paste_generation{0};

uint64_t take_paste_generation() { return paste_generation.fetch_add(1) + 1; }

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

void restore_clipboard_snapshot(const ClipboardSnapshot& snapshot, const DeliveryContext& ctx, bool log_image) {
  if (!ctx.clipboard) return;
  if (!snapshot.formats.empty()) {
    bool image = false;
    for (const auto& f : snapshot.formats) image = image || f.format.rfind("image/", 0) == 0;
    if (image && !snapshot.text && log_image) log::info(kTarget, "Restoring image to clipboard");
    (void)ctx.clipboard->write_formats(snapshot.formats);
  } else if (snapshot.text) {
    (void)write_text_to_clipboard(ctx, *snapshot.text);
  } else if (snapshot.read_failed) {
    log::warn(kTarget, "Leaving the clipboard as it is: its previous content could not be read");
  } else {
    (void)ctx.clipboard->clear();
  }
}

// A restore outlives the paste that scheduled it, so its thread belongs to the process: the owner
// is destroyed with the process's static objects, which waits out a restore's delay (the
// after-paste setting) at most.
TaskThreads& restore_threads() {
  static TaskThreads threads("clipboard restore");
  return threads;
}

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

bool PastedTextReads::wait(std::chrono::milliseconds limit, std::stop_token stop) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, stop, limit, [&] { return done_; }) || stop.stop_requested();
}

namespace {

// The clipboard the user had before the pastes that have not put it back yet.
struct Borrowed {
  std::mutex mu;
  std::optional<ClipboardSnapshot> snapshot;      // guarded by mu
  std::shared_ptr<PastedTextReads> latest_reads;  // guarded by mu: the latest borrower's
};

Borrowed& borrowed() {
  static Borrowed b;
  return b;
}

}  // namespace

ClipboardSnapshot borrow_clipboard(const DeliveryContext& ctx, std::shared_ptr<PastedTextReads> reads) {
  Borrowed& b = borrowed();
  std::lock_guard lock(b.mu);
  const bool taken_since = b.latest_reads && b.latest_reads->lost();
  if (b.snapshot && !taken_since) {
    log::debug(kTarget, "The clipboard still holds an earlier paste's text; keeping what the user had before it");
  } else {
    b.snapshot = capture_clipboard_snapshot(ctx);
  }
  b.latest_reads = std::move(reads);
  return *b.snapshot;
}

bool give_back_clipboard(const ClipboardSnapshot& snapshot, uint64_t generation, const DeliveryContext& ctx) {
  Borrowed& b = borrowed();
  std::lock_guard lock(b.mu);
  if (paste_generation.load() != generation) return false;
  restore_clipboard_snapshot(snapshot, ctx);
  forget_clipboard_backup(ctx);
  b.snapshot.reset();
  b.latest_reads.reset();
  return true;
}

bool publish_pasted_text(const DeliveryContext& ctx, const std::string& text, std::shared_ptr<PastedTextReads> reads) {
  if (!ctx.clipboard) return false;
  platform::clipboard::LazyText lazy;
  lazy.text = text;
  lazy.on_text_read = [reads] { reads->text_read(); };
  lazy.on_owner_lost = [reads] { reads->owner_lost(); };
  return ctx.clipboard->publish_lazy_text(std::move(lazy)).ok();
}

void delayed_clipboard_restore(ClipboardSnapshot snapshot, std::chrono::milliseconds delay, uint64_t generation,
                               DeliveryContext ctx, std::shared_ptr<PastedTextReads> reads) {
  Status started = restore_threads().spawn([snapshot = std::move(snapshot), delay, generation, ctx = std::move(ctx),
                                            reads = std::move(reads)](std::stop_token stop) {
    if (delay.count() > 0) ctx.sleep(delay);
    // An ending process puts the clipboard back without waiting for the read.
    if (reads && ctx.paste_read_limit.count() > 0 && !reads->wait(ctx.paste_read_limit, std::move(stop)))
      log::warn(kTarget, "The pasted text was not asked for within {} ms; putting the clipboard back anyway",
                ctx.paste_read_limit.count());
    if (!give_back_clipboard(snapshot, generation, ctx))
      log::info(kTarget, "Skipping clipboard restore: a newer paste is in progress");
  });
  if (!started) log::warn(kTarget, "Clipboard not restored: {}", started.error());
}

}  // namespace velto::clipboard
