#pragma once
// The user's clipboard once Velto has ended. On X11 a clipboard lives in the program that holds
// it: after a paste has put the user's content back, that is Velto (the program it was copied
// from let it go when the paste took the clipboard), so the content would end with Velto. At an
// orderly end it goes to the desktop's clipboard manager where one runs; otherwise, and whenever
// Velto ends abruptly, a small process of the executable's own, the keeper, takes the clipboard
// over from the backup file (clipboard_backup.h) and serves it until another program takes the
// clipboard, unless one has taken it since Velto held it. The keeper is started the first time
// the file is written, waits on a pipe that ends with Velto, and then ends itself once another
// program has the clipboard, removing the file.

#include <filesystem>
#include <functional>
#include <memory>

#include "clipboard/delivery_context.h"
#include "utils/guard_process.h"

namespace velto::clipboard {

// The command line that makes the executable a keeper: "--clipboard-keeper" and the data folder.
inline constexpr const char* kClipboardKeeperFlag = "--clipboard-keeper";

class ClipboardKeeper {
 public:
  // `data_dir` holds the backup file (kClipboardBackupFile).
  // It may serve the clipboard long after Velto has ended: it logs to the run's log file, and
  // keeps none of Velto's terminal or pipes open.
  explicit ClipboardKeeper(const std::filesystem::path& data_dir)
      : process_(kClipboardKeeperFlag, data_dir.string(), GuardProcess::Output::Discarded) {}
  // Starts the keeper the first time; later calls do nothing. A keeper that cannot start is
  // logged: the next start still puts the clipboard back then. Any thread.
  void ensure_running();
  pid_t pid() const { return process_.pid(); }

 private:
  GuardProcess process_;
};

// The orderly end of a run (SIGTERM, Quit, a restart): the pending restores put the user's
// clipboard back, and whatever Velto then holds on the clipboard (the user's content, or a text
// Velto left there) goes to the clipboard manager, or, without one, to the backup file for the
// keeper, which takes it over the moment this process is gone. Before the process ends.
void keep_clipboard_at_exit(const DeliveryContext& ctx);

// The keeper's work once the application has ended: takes `data_dir`'s backup file over as its
// own (kKeptClipboardFile) and holds what it says on `clipboard` at its stamp, then waits until
// another program takes the clipboard and removes the file. Returns at once, removing the file,
// when another program has taken the clipboard since the stamp; leaves a file that names no
// stamp to the next start. Returns the exit status.
int keep_clipboard_for_user(const std::filesystem::path& data_dir, platform::clipboard::ClipboardService& clipboard);

// The keeper's whole life in its own process: waits for the application's end, opens the
// clipboard with `open` (only when there is a file to keep), and keeps it. Returns the exit
// status.
using ClipboardOpener = std::function<Result<std::shared_ptr<platform::clipboard::ClipboardService>>()>;
int run_clipboard_keeper_process(const std::filesystem::path& data_dir, const ClipboardOpener& open);

}  // namespace velto::clipboard
