#pragma once
// The user's clipboard on disk for as long as Velto is the only one that has it: written before a
// chord paste's text replaces it, and kept after the paste has put it back (Velto then holds it
// for the user, the program it was copied from having let it go) until another program takes the
// clipboard. So a process that dies meanwhile (a crash, a kill) does not take the user's
// clipboard with it: its keeper (clipboard_keeper.h), or else the next start, puts it back,
// unless another program has taken the clipboard since. The file names the display's stamp at
// which Velto holds the clipboard, which is how "since" is told. The file is the user's alone
// (0600, in the data folder).

#include <filesystem>
#include <optional>

#include "clipboard/clipboard_snapshot.h"
#include "clipboard/delivery_context.h"
#include "utils/result.h"

namespace velto::clipboard {

// The file a run keeps the clipboard in, and the one its keeper takes it over as, in the data
// folder.
inline constexpr const char* kClipboardBackupFile = "clipboard_backup.cbor";
inline constexpr const char* kKeptClipboardFile = "clipboard_kept.cbor";
// The keeper's file beside a run's backup file.
std::filesystem::path kept_clipboard_file(const std::filesystem::path& backup);

// What a backup file holds: the snapshot and the stamp at which Velto holds it (0: none named,
// as in a file of an earlier version).
struct KeptClipboard {
  ClipboardSnapshot snapshot;
  uint64_t stamp = 0;
  // What is held on the clipboard for it: the snapshot's formats, a snapshot of text alone as
  // that text.
  std::vector<platform::clipboard::ClipboardItem> formats_to_hold() const;
};

// Removes a backup or keeper's file where there is one; a failure is logged.
void remove_kept_file(const std::filesystem::path& path);

// Writes the snapshot's formats and text, and the stamp (none when 0), to `path` (replaced
// whole, never seen half written).
Status write_clipboard_backup(const std::filesystem::path& path, const ClipboardSnapshot& snapshot, uint64_t stamp = 0);

// What a backup holds; an error when the file is missing or cannot be read as one.
Result<KeptClipboard> read_clipboard_backup(const std::filesystem::path& path);

// Before a chord paste replaces the clipboard: the snapshot goes to the context's backup file
// with a stamp of the display's time now, which the paste takes the clipboard at (the returned
// stamp; 0: take it now). A failure to write is logged; the paste goes on. A snapshot that could
// not be read or holds nothing leaves the file as it is, and so does a context that names no
// file. The context's keeper is started, so the file outlives this process in use.
uint64_t keep_clipboard_backup(const DeliveryContext& ctx, const ClipboardSnapshot& snapshot);
// The stamp the context's backup file names (0: none).
uint64_t kept_clipboard_stamp(const DeliveryContext& ctx);
// For the holding of what the file holds: the callback that removes the file once another
// program takes the clipboard from it, unless the file has been written anew or let go since.
// `*epoch` is the file's state it belongs to (for rekeep_clipboard_backup).
std::function<void()> forget_when_taken(const DeliveryContext& ctx, uint64_t* epoch);
// Names a new stamp in the file, for a snapshot Velto now holds at it, unless the file's state
// `epoch` is over (the clipboard was taken from it meanwhile, or the file written anew).
void rekeep_clipboard_backup(const DeliveryContext& ctx, const ClipboardSnapshot& snapshot, uint64_t stamp,
                             uint64_t epoch);
// Removes the file: nothing of the user's is Velto's alone any more.
void forget_clipboard_backup(const DeliveryContext& ctx);

// At start-up: a backup or keeper's file left behind holds the user's clipboard as an earlier run
// or its keeper held it when it ended. Each is put back when nobody has taken the clipboard since
// that stamp (a file naming none: when nothing holds the clipboard now), and is then this run's
// backup file, the context's keeper started; else the file is removed. A keeper that still
// serves it hands it over (it ends once this run takes the clipboard).
void restore_clipboard_left_behind(const DeliveryContext& ctx);

}  // namespace velto::clipboard
