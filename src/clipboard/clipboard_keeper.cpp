/*
 * Carries the clipboard past the end of the process in two halves that meet through files in the
 * data folder. The ending process settles its pending restores, then offers what it holds to the
 * clipboard manager or leaves a stamped backup for the keeper. The keeper, in a process of its
 * own, renames that backup, holds its content at the stamp named there and sleeps until the
 * callback given with the hold reports that the clipboard was taken.
 */
#include "clipboard/clipboard_keeper.h"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "clipboard/clipboard_backup.h"
#include "clipboard/clipboard_snapshot.h"
#include "clipboard/log_target.h"
#include "logging/log.h"

namespace velto::clipboard {

namespace fs = std::filesystem;

// Called again and again, it logs an outcome only for the call that sets tried_now, so a failed
// start is not reported anew each time.
void ClipboardKeeper::ensure_running() {
  bool tried_now = false;
  const Status s = process_.ensure_running(&tried_now);
  if (!tried_now) return;
  if (!s)
    log::warn(kTarget, "Nothing keeps the clipboard should Velto end: {}", s.error());
  else
    log::debug(kTarget, "Clipboard keeper started (pid {})", process_.pid());
}

void keep_clipboard_at_exit(const DeliveryContext& ctx) {
  // The restores go first: until they have run, the clipboard may still hold a paste's text, and
  // the stamp read below would belong to that text.
  finish_clipboard_restores(ctx);
  if (!ctx.clipboard) return;
  const uint64_t held = ctx.clipboard->owner_stamp();
  if (held == 0) return;  // another program holds the clipboard, or nobody: nothing of Velto's to keep
  Status handed = ctx.clipboard->hand_over_to_manager(ctx.manager_handover_limit);
  if (handed) {
    log::info(kTarget, "Handed the clipboard to the clipboard manager");
    forget_clipboard_backup(ctx);
    return;
  }
  if (handed.code() != ErrorCode::NotFound)
    log::warn(kTarget, "The clipboard manager did not take the clipboard: {}", handed.error());
  if (!ctx.clipboard_backup) return;
  // Equal stamps mean the file already describes what is held, so it is not rewritten. With 40 in
  // the file and a text held at 55, the held formats are read back and written with 55.
  if (kept_clipboard_stamp(ctx) != held) {
    // A text Velto left on the clipboard (or copied for the user) is the user's clipboard too.
    auto formats = ctx.clipboard->read_formats(ctx.snapshot_max_bytes);
    if (!formats.ok() || formats.value().empty()) return;
    ClipboardSnapshot snapshot;
    snapshot.formats = std::move(formats.value());
    if (Status written = write_clipboard_backup(*ctx.clipboard_backup, snapshot, held); !written) {
      log::warn(kTarget, "The clipboard ends with Velto: {}", written.error());
      return;
    }
  }
  if (ctx.keeper) ctx.keeper->ensure_running();
  log::info(kTarget, "The clipboard is left to the clipboard keeper as Velto ends");
}

int keep_clipboard_for_user(const fs::path& data_dir, platform::clipboard::ClipboardService& clipboard) {
  const fs::path kept_file = data_dir / kKeptClipboardFile;
  std::error_code ec;
  // Renaming leaves the run's file name free for a new run, and replaces a kept file still there
  // from before.
  fs::rename(data_dir / kClipboardBackupFile, kept_file, ec);
  if (ec == std::errc::no_such_file_or_directory) return 0;  // nothing was Velto's alone
  if (ec) {
    log::warn(kTarget, "The clipboard keeper cannot take the clipboard over: {}", ec.message());
    return 1;
  }
  auto read = read_clipboard_backup(kept_file);
  if (!read.ok()) {
    log::warn(kTarget, "The clipboard keeper cannot read the clipboard: {}", read.error());
    remove_kept_file(kept_file);
    return 1;
  }
  const KeptClipboard& kept = read.value();
  if (kept.stamp == 0) return 0;  // the next start tells whether it is still the newest
  std::mutex mu;
  std::condition_variable cv;
  bool taken = false;  // guarded by mu
  Status held = clipboard.hold_formats(kept.formats_to_hold(), {kept.stamp, [&] {
                                                              std::lock_guard lock(mu);
                                                              taken = true;
                                                              cv.notify_all();
                                                            }});
  if (!held) {
    log::info(kTarget, "The clipboard keeper ends: another program has taken the clipboard since Velto held it");
    remove_kept_file(kept_file);
    return 0;
  }
  log::info(kTarget, "The clipboard keeper holds the clipboard Velto held, until another program takes it");
  {
    std::unique_lock lock(mu);
    // The predicate also covers a takeover that came before this wait began, whose notification
    // nobody heard.
    cv.wait(lock, [&] { return taken; });
  }
  remove_kept_file(kept_file);
  log::info(kTarget, "The clipboard keeper ends: another program has taken the clipboard");
  return 0;
}

int run_clipboard_keeper_process(const fs::path& data_dir, const ClipboardOpener& open) {
  // The file is looked at only after this returns, as the running application may still write or
  // remove it until then.
  wait_for_application_end("velto-clipkeep");
  std::error_code ec;
  if (!fs::exists(data_dir / kClipboardBackupFile, ec)) return 0;
  auto clipboard = open();
  if (!clipboard.ok()) {
    log::warn(kTarget, "The clipboard keeper cannot reach the clipboard: {}", clipboard.error());
    return 1;
  }
  return keep_clipboard_for_user(data_dir, *clipboard.value());
}

}  // namespace velto::clipboard
