#include "clipboard/clipboard_snapshot.h"

#include <thread>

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
    return make_error(std::string("Failed to write to clipboard: ") + platform::clipboard::kNotSupported);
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

void delayed_clipboard_restore(ClipboardSnapshot snapshot, std::chrono::milliseconds delay, uint64_t generation,
                               DeliveryContext ctx) {
  Status started = restore_threads().spawn([snapshot = std::move(snapshot), delay, generation, ctx = std::move(ctx)] {
    if (delay.count() > 0) ctx.sleep(delay);
    if (paste_generation.load() == generation)
      restore_clipboard_snapshot(snapshot, ctx);
    else
      log::info(kTarget, "Skipping clipboard restore: a newer paste is in progress");
  });
  if (!started) log::warn(kTarget, "Clipboard not restored: {}", started.error());
}

}  // namespace velto::clipboard
