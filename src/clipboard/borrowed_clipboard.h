#pragma once
// The state a delivery context's chord pastes share (see DeliveryContext::borrowed): the user's
// clipboard while they borrow it, their pending restores, and the backup file's holding.

#include <memory>
#include <mutex>
#include <optional>

#include "clipboard/clipboard_snapshot.h"
#include "utils/task_threads.h"

namespace velto::clipboard {

class BorrowedClipboard {
 public:
  // The clipboard the user had before the pastes that have not put it back yet.
  std::mutex mu;
  std::optional<ClipboardSnapshot> snapshot;      // guarded by mu
  std::shared_ptr<PastedTextReads> latest_reads;  // guarded by mu: the latest borrower's

  // The backup file: the stamp at which it says Velto holds the user's clipboard (0: it says
  // none, or there is none), and a count that moves on whenever the file is written anew or
  // let go, so that losing an older holding never removes a newer file. Never held while the
  // clipboard service is called: the service's thread takes it to report a loss.
  std::mutex kept_mu;
  uint64_t kept_stamp = 0;  // guarded by kept_mu
  uint64_t kept_epoch = 0;  // guarded by kept_mu

  // The delayed restores; replaced whole when they are finished (finish_clipboard_restores).
  std::mutex restores_mu;
  std::unique_ptr<TaskThreads> restores = std::make_unique<TaskThreads>("clipboard restore");  // guarded by restores_mu
};

}  // namespace velto::clipboard
