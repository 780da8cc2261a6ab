/*
 * Keeps the user's clipboard in a CBOR file while Velto borrows it, and puts it back at a later
 * start if a run ended without returning it. The file's state is the pair kept_stamp and
 * kept_epoch, both guarded by kept_mu. A new backup, a taken-up file and a release each move the
 * epoch on, so a late callback or rewrite that belongs to an older holding sees a different number
 * and does nothing. Calls to the clipboard service are made without kept_mu, because the service's
 * thread takes it to report a loss.
 */
#include "clipboard/clipboard_backup.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>

#include "clipboard/borrowed_clipboard.h"
#include "clipboard/clipboard_keeper.h"
#include "clipboard/log_target.h"
#include "logging/log.h"
#include "utils/atomic_file.h"
#include "utils/file_bytes.h"

namespace velto::clipboard {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Writes the file for the context's backup under kept_mu, as held at `stamp`.
void write_kept(const DeliveryContext& ctx, const ClipboardSnapshot& snapshot, uint64_t stamp) {
  // The caller must hold kept_mu and have checked that a backup path is set.
  BorrowedClipboard& b = *ctx.borrowed;
  if (Status kept = write_clipboard_backup(*ctx.clipboard_backup, snapshot, stamp); !kept) {
    log::warn(kTarget, "The clipboard is not kept on disk while Velto holds it for the user: {}", kept.error());
    // After a failed write the stamp says that no file holds the clipboard; the paste itself goes
    // on.
    b.kept_stamp = 0;
    return;
  }
  b.kept_stamp = stamp;
}

void start_keeper(const DeliveryContext& ctx) {
  if (ctx.keeper) ctx.keeper->ensure_running();
}

// One file left behind; see restore_clipboard_left_behind.
void take_up(const DeliveryContext& ctx, const fs::path& path) {
  auto read = read_clipboard_backup(path);
  // A file that cannot be read is removed as well, or each later start would stumble over it
  // again.
  if (!read.ok()) {
    log::warn(kTarget, "Cannot put back the clipboard an earlier run had borrowed: {}", read.error());
    remove_kept_file(path);
    return;
  }
  const KeptClipboard& kept = read.value();
  // This run's own backup also has a stamp and an epoch to reset, while the keeper's file only
  // needs to be deleted.
  const bool own_file = path == *ctx.clipboard_backup;
  auto let_go = [&] {
    if (own_file)
      forget_clipboard_backup(ctx);
    else
      remove_kept_file(path);
  };
  // Only a successful read that finds something ends the attempt here; an empty clipboard or a
  // failed read lets it go on.
  if (kept.stamp == 0) {
    // Without a stamp, only a clipboard that nobody holds is known not to be newer.
    if (auto now = ctx.clipboard->read_formats(ctx.snapshot_max_bytes); now.ok() && !now.value().empty()) {
      log::info(kTarget, "Not putting back the clipboard an earlier run had borrowed: it holds something newer");
      let_go();
      return;
    }
  }
  {
    // The epoch moves before the loss callback is made, so the callback carries the new number and
    // older ones no longer match. The lock ends with this block, ahead of the calls to the
    // service.
    std::lock_guard lock(ctx.borrowed->kept_mu);
    ++ctx.borrowed->kept_epoch;
  }
  uint64_t epoch = 0;
  auto when_taken = forget_when_taken(ctx, &epoch);
  // Holding the clipboard as of the file's old stamp lets the service refuse when someone else has
  // taken it since; any failure is treated as that case.
  Status held = ctx.clipboard->hold_formats(kept.formats_to_hold(), {kept.stamp, when_taken});
  if (!held) {
    log::info(kTarget, "Not putting back the clipboard an earlier run had borrowed: another program has taken the "
                       "clipboard since");
    let_go();
    return;
  }
  // From now on the file is this run's. A keeper that still served it has let go of it now, and
  // removes its own file, which is read already.
  {
    std::lock_guard lock(ctx.borrowed->kept_mu);
    ctx.borrowed->kept_stamp = kept.stamp;
  }
  // The keeper's content has to move to this run's path, and a file without a stamp gets the one
  // under which the clipboard is now owned. An own file that has its stamp is already right. If
  // the clipboard was lost in the meantime, the epoch no longer matches and nothing is written.
  if (!own_file || kept.stamp == 0) rekeep_clipboard_backup(ctx, kept.snapshot, ctx.clipboard->owner_stamp(), epoch);
  // Deleted only after the rewrite, so a run that ends between the two steps still leaves a file
  // to take up.
  if (!own_file) remove_kept_file(path);
  log::info(kTarget, "Put back the clipboard that an earlier run had borrowed for a paste and not returned");
  start_keeper(ctx);
}

}  // namespace

// The recorded formats win over the plain text. Text alone is offered as UTF8_STRING, and a
// snapshot with neither gives an empty list.
std::vector<platform::clipboard::ClipboardItem> KeptClipboard::formats_to_hold() const {
  if (!snapshot.formats.empty() || !snapshot.text) return snapshot.formats;
  return {{"UTF8_STRING", *snapshot.text}};
}

// A file that is already gone is not an error for fs::remove, so removing twice stays silent.
void remove_kept_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) log::warn(kTarget, "Cannot remove {}: {}", path.string(), ec.message());
}

fs::path kept_clipboard_file(const fs::path& backup) { return backup.parent_path() / kKeptClipboardFile; }

Status write_clipboard_backup(const fs::path& path, const ClipboardSnapshot& snapshot, uint64_t stamp) {
  nlohmann::json j = nlohmann::json::object();
  j["formats"] = nlohmann::json::array();
  // Contents are stored as CBOR byte strings, since clipboard data such as images need not be
  // valid text.
  for (const auto& item : snapshot.formats)
    j["formats"].push_back({{"format", item.format}, {"data", nlohmann::json::binary(bytes_of(item.data))}});
  if (snapshot.text) j["text"] = nlohmann::json::binary(bytes_of(*snapshot.text));
  // 0 stands for an unknown stamp and is left out of the file.
  if (stamp) j["stamp"] = stamp;
  const std::vector<std::uint8_t> encoded = nlohmann::json::to_cbor(j);

  std::error_code ec;
  // The error is not looked at here: if the directory is missing after this, the write below fails
  // and reports it.
  fs::create_directories(path.parent_path(), ec);
  const std::string_view bytes(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  return write_file_atomically(path, bytes).with_context("Cannot keep the clipboard");
}

Result<KeptClipboard> read_clipboard_backup(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes.ok()) return errno_error(bytes.error(), path.string());
  // Damaged CBOR, a missing "formats" key and values of the wrong type all throw nlohmann
  // exceptions, which become one Corrupt error. "text" and "stamp" may be absent.
  try {
    const auto j = nlohmann::json::from_cbor(bytes.value());
    KeptClipboard kept;
    for (const auto& item : j.at("formats")) {
      const auto& data = item.at("data").get_binary();
      kept.snapshot.formats.push_back({item.at("format").get<std::string>(), std::string(data.begin(), data.end())});
    }
    if (j.contains("text")) {
      const auto& text = j.at("text").get_binary();
      kept.snapshot.text = std::string(text.begin(), text.end());
    }
    if (j.contains("stamp")) kept.stamp = j.at("stamp").get<uint64_t>();
    return kept;
  } catch (const nlohmann::json::exception& e) {
    return make_error(ErrorCode::Corrupt, fmt::format("{} is not a kept clipboard: {}", path.string(), e.what()));
  }
}

uint64_t keep_clipboard_backup(const DeliveryContext& ctx, const ClipboardSnapshot& snapshot) {
  // A snapshot whose reading failed is not kept, as putting it back later could replace the user's
  // clipboard with only part of it.
  if (!ctx.clipboard_backup || !ctx.clipboard || snapshot.read_failed || snapshot.empty()) return 0;
  // Asked before kept_mu is taken. Without an answer the file is still written, with stamp 0, and
  // take_up then applies its stricter check.
  auto now = ctx.clipboard->now_stamp();
  const uint64_t stamp = now.ok() ? now.value() : 0;
  {
    std::lock_guard lock(ctx.borrowed->kept_mu);
    ++ctx.borrowed->kept_epoch;
    write_kept(ctx, snapshot, stamp);
  }
  start_keeper(ctx);
  return stamp;
}

uint64_t kept_clipboard_stamp(const DeliveryContext& ctx) {
  std::lock_guard lock(ctx.borrowed->kept_mu);
  return ctx.borrowed->kept_stamp;
}

// Makes the callback for a coming hold_formats call and hands out the epoch it is tied to, so the
// caller can pass the same number to rekeep_clipboard_backup.
std::function<void()> forget_when_taken(const DeliveryContext& ctx, uint64_t* epoch) {
  {
    std::lock_guard lock(ctx.borrowed->kept_mu);
    *epoch = ctx.borrowed->kept_epoch;
  }
  if (!ctx.clipboard_backup) return {};
  // Runs on the clipboard service's thread, possibly after this context is gone.
  return [borrowed = std::weak_ptr<BorrowedClipboard>(ctx.borrowed), path = *ctx.clipboard_backup, epoch = *epoch] {
    // The weak pointer keeps the callback from prolonging the shared state's life; once that is
    // gone there is nothing left to update.
    auto b = borrowed.lock();
    if (!b) return;
    std::lock_guard lock(b->kept_mu);
    // If this callback was made at epoch 3 and a newer backup has moved the count to 4, the file
    // on disk belongs to that backup and must stay.
    if (b->kept_epoch != epoch) return;
    ++b->kept_epoch;
    b->kept_stamp = 0;
    remove_kept_file(path);
    log::debug(kTarget, "Another program took the clipboard; the kept copy is removed");
  };
}

void rekeep_clipboard_backup(const DeliveryContext& ctx, const ClipboardSnapshot& snapshot, uint64_t stamp,
                             uint64_t epoch) {
  if (!ctx.clipboard_backup || stamp == 0) return;
  std::lock_guard lock(ctx.borrowed->kept_mu);
  // Another program may have taken the clipboard since the epoch was read; writing now would bring
  // back a file that was rightly removed. The epoch is not moved here, so the callback made with
  // it still applies to the rewritten file.
  if (ctx.borrowed->kept_epoch != epoch) return;
  write_kept(ctx, snapshot, stamp);
}

void forget_clipboard_backup(const DeliveryContext& ctx) {
  std::lock_guard lock(ctx.borrowed->kept_mu);
  // Moving the epoch first makes loss callbacks still under way harmless to any later file. The
  // removal stays under the lock so that it cannot hit a backup written in between.
  ++ctx.borrowed->kept_epoch;
  ctx.borrowed->kept_stamp = 0;
  if (ctx.clipboard_backup) remove_kept_file(*ctx.clipboard_backup);
}

void restore_clipboard_left_behind(const DeliveryContext& ctx) {
  if (!ctx.clipboard_backup || !ctx.clipboard) return;
  const fs::path& backup = *ctx.clipboard_backup;
  const fs::path kept = kept_clipboard_file(backup);
  // The checks below use the error code form, so a path that cannot be examined counts as absent
  // instead of throwing.
  std::error_code ec;
  // Where both are there, the keeper's file is the older (its run ended before the run that left
  // the other began): anything taken since the newer file's stamp was taken since the older's.
  if (fs::exists(backup, ec)) {
    if (fs::exists(kept, ec)) remove_kept_file(kept);
    take_up(ctx, backup);
  } else if (fs::exists(kept, ec)) {
    take_up(ctx, kept);
  }
}

}  // namespace velto::clipboard
