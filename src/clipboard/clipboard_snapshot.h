#pragma once
// Borrowing the user's clipboard for a chord paste: save what it holds, write the text, and
// put the saved content back afterwards unless a newer paste has started.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "clipboard/delivery_context.h"

namespace velto::clipboard {

// Every offered format is kept (within the context's size cap), so rich text and images come
// back too. A snapshot whose read failed is marked so that restoring it never clears the
// clipboard on the strength of a failed read.
struct ClipboardSnapshot {
  std::optional<std::string> text;  // the plain text, when non-empty
  std::vector<platform::clipboard::ClipboardItem> formats;
  bool read_failed = false;
  bool empty() const { return !text && formats.empty(); }
};

// Grows with every chord paste over the clipboard; a delayed restore runs only while it still
// holds the value its paste took.
extern std::atomic<uint64_t> paste_generation;
uint64_t take_paste_generation();

ClipboardSnapshot capture_clipboard_snapshot(const DeliveryContext& ctx);

// "Failed to write to clipboard: {}" on failure.
Status write_text_to_clipboard(const DeliveryContext& ctx, const std::string& text);

// Puts the snapshot back: its formats, else its text, else clears the clipboard, unless the
// snapshot's read failed (then the clipboard is left alone). Failures are ignored.
// `log_image` adds the "Restoring image to clipboard" line when an image comes back.
void restore_clipboard_snapshot(const ClipboardSnapshot& snapshot, const DeliveryContext& ctx, bool log_image = true);

class PastedTextReads;

// What a chord paste borrowed: the user's clipboard, and whether an earlier paste that has not
// put it back yet handed it on (the clipboard then holds that paste's text).
struct Borrow {
  ClipboardSnapshot snapshot;
  bool handed_on = false;
};

// The user's clipboard for a chord paste. While an earlier paste has not put it back yet, the
// clipboard holds that paste's text, not the user's: the snapshot that paste took is handed on,
// so overlapping pastes share the clipboard the user had before the first of them, and the last
// puts it back. Otherwise (or when another program has taken the clipboard since) the clipboard
// is read now. `reads` (none for a clipboard that takes the text whole) tells a later paste
// whether this one still owns the clipboard. Borrowed through the context's shared state.
Borrow borrow_clipboard(const DeliveryContext& ctx, std::shared_ptr<PastedTextReads> reads);
// Puts the borrowed clipboard back for the paste that took `generation`, unless a newer paste
// has taken it over (that one puts it back); true when it did. What comes back is held at the
// stamp the backup file names, so the file stays true of it until another program takes the
// clipboard (then the file goes).
bool give_back_clipboard(const ClipboardSnapshot& snapshot, uint64_t generation, const DeliveryContext& ctx);
// A paste whose text never reached the clipboard ends its borrow: the clipboard is put back when
// an earlier paste's text (handed on) or the user's content Velto holds was on it; otherwise it
// holds another program's content, which is left as it is, and nothing stays borrowed.
void return_unused_borrow(const Borrow& borrow, uint64_t generation, const DeliveryContext& ctx);
// Whether a paste through the context has borrowed the clipboard and not given it back.
bool clipboard_borrowed(const DeliveryContext& ctx);

// Whether the pasted text was asked for once its chord started. The window the text goes to asks
// only when it gets to the chord, which on a busy machine can be long after the after-paste delay;
// putting the user's clipboard back before that pastes the old content instead.
class PastedTextReads {
 public:
  void chord_starts();
  void text_read();
  void owner_lost();  // another program took the clipboard: nobody will read the text any more
  bool lost();
  // Until the text was read since the chord started, the clipboard was lost or `stop` is
  // requested; false when `limit` passed first.
  bool wait(std::chrono::milliseconds limit, std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool chord_started_ = false;  // guarded by mu_
  bool done_ = false;           // guarded by mu_
  bool lost_ = false;           // guarded by mu_
};

// Puts the text of a chord paste on the clipboard, taken at `stamp` (0: now), so that `reads`
// hears when it is asked for; false when the clipboard cannot serve a text on demand.
bool publish_pasted_text(const DeliveryContext& ctx, const std::string& text, std::shared_ptr<PastedTextReads> reads,
                         uint64_t stamp = 0);

// Sleeps `delay` on a thread of the context's own, waits for `reads` (when given, within the
// context's paste_read_limit), then restores unless a newer paste took a generation. Without a
// thread to run on, the clipboard is put back at once.
void delayed_clipboard_restore(ClipboardSnapshot snapshot, std::chrono::milliseconds delay, uint64_t generation,
                               DeliveryContext ctx, std::shared_ptr<PastedTextReads> reads = nullptr);
// Puts back now what the context's pending restores would put back, without waiting for the
// pasted text to be read (each still waits out its after-paste delay), and returns once they
// have. Later pastes schedule restores as before. Any thread but a restore's own.
void finish_clipboard_restores(const DeliveryContext& ctx);

}  // namespace velto::clipboard
