#pragma once
// The user's clipboard on disk while a chord paste borrows it: written before the text replaces
// it and removed once it is back, so a process that dies in between (a crash, a kill) does not
// take the user's clipboard with it. The next start puts it back, unless the user has copied
// something since. The file is the user's alone (0600, in the data folder).

#include <filesystem>
#include <optional>

#include "clipboard/clipboard_snapshot.h"
#include "clipboard/delivery_context.h"
#include "utils/result.h"

namespace velto::clipboard {

// Writes the snapshot's formats and text to `path` (replaced whole, never seen half written).
Status write_clipboard_backup(const std::filesystem::path& path, const ClipboardSnapshot& snapshot);

// The snapshot a backup holds; an error when the file is missing or cannot be read as one.
Result<ClipboardSnapshot> read_clipboard_backup(const std::filesystem::path& path);

// Around a chord paste: the snapshot goes to the context's backup file before the text replaces
// the clipboard (a failure is logged; the paste goes on), and the file goes once the snapshot is
// back. Nothing happens when the context names no file; a snapshot that could not be read or
// holds nothing leaves the file as it is.
void keep_clipboard_backup(const DeliveryContext& ctx, const ClipboardSnapshot& snapshot);
void forget_clipboard_backup(const DeliveryContext& ctx);

// At start-up: when the context's backup file is there, an earlier run died with the user's
// clipboard borrowed. Puts it back when nothing holds the clipboard now (its owner died with
// that run), leaves a clipboard the user has filled since alone, and removes the file either way.
void restore_clipboard_left_behind(const DeliveryContext& ctx);

}  // namespace velto::clipboard
