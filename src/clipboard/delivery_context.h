#pragma once
// What delivery needs of the application: the settings, the clipboard service, the input
// simulator, a way to run work on the main thread, and the waits (injectable so tests need not
// sleep). Copies share the same services.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard/clipboard_service.h"
#include "platform/input/input_simulator.h"
#include "settings/app_settings.h"
#include "utils/result.h"

namespace velto::clipboard {

struct ReliablePasteRequest {
  std::string text;
  settings::PasteMethod method;
  settings::ClipboardHandling clipboard_handling;
  bool auto_submit;
  settings::AutoSubmitKey auto_submit_key;
};

// What a reliable-paste attempt reports back to paste_text.
struct ReliablePasteOutcome {
  enum class Kind { Published, Unavailable, Failed } kind;
  std::string message;  // the reason (Unavailable) or the error (Failed)
};

struct DeliveryContext;
class BorrowedClipboard;  // borrowed_clipboard.h
class ClipboardKeeper;    // clipboard_keeper.h
// A fresh state for a context that shares it with nobody yet.
std::shared_ptr<BorrowedClipboard> new_borrowed_clipboard();
using ReliablePasteFn = std::function<ReliablePasteOutcome(const ReliablePasteRequest&, const DeliveryContext&)>;

struct DeliveryContext {
  std::function<settings::AppSettings()> get_settings;
  std::shared_ptr<platform::clipboard::ClipboardService> clipboard;
  std::shared_ptr<platform::input::InputSimulatorState> input;  // null: not initialised yet
  // Posts a task to the main thread; unset runs it on the calling thread.
  std::function<void(std::function<void()>)> run_on_main;
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  };
  // Set by paste_tx::install_reliable_paste; unset means reliable paste is unavailable.
  ReliablePasteFn reliable_paste;
  // Longest run of the user's paste script before it is killed.
  std::chrono::milliseconds external_script_timeout{30'000};
  // Where a chord paste keeps the user's clipboard while it borrows it and for as long as Velto
  // holds it afterwards (see clipboard_backup.h); none: it is kept in memory only.
  std::optional<std::filesystem::path> clipboard_backup;
  // What the chord pastes through this context and its copies have borrowed of the clipboard,
  // their pending restores and the state of the backup file. Copies share it.
  std::shared_ptr<BorrowedClipboard> borrowed = new_borrowed_clipboard();
  // The process that keeps the user's clipboard once this one ends (see clipboard_keeper.h);
  // none: nothing does.
  std::shared_ptr<ClipboardKeeper> keeper;
  // Longest wait, as the run ends, for the desktop's clipboard manager to take the clipboard.
  std::chrono::milliseconds manager_handover_limit{3'000};
  // Cap on what a clipboard snapshot keeps, over all formats.
  size_t snapshot_max_bytes = 64u << 20;
  // The keys of the shortcut bindings (evdev codes). A paste sends no key while one of them, or
  // any modifier key, is down: the keyboard hook's grab of a shortcut lasts until its key comes
  // up and takes every key sent meanwhile, and a modifier still held would join the chord.
  // Unset: only the modifier keys are watched.
  std::function<std::vector<uint16_t>()> shortcut_keys;
  // Longest wait for them to come up (then the paste goes ahead as it can), in steps of
  // `key_release_step` taken with `sleep`.
  std::chrono::milliseconds key_release_limit{5'000};
  std::chrono::milliseconds key_release_step{10};
  // Longest a chord paste keeps the user's clipboard from coming back while the window it went
  // to has not yet asked for the text (a window that ignores the chord never asks). Zero: the
  // restore follows the after-paste delay alone.
  std::chrono::milliseconds paste_read_limit{8'000};
};

inline constexpr const char* kInputNotInitialised = "Input simulator state is not initialized";

}  // namespace velto::clipboard
