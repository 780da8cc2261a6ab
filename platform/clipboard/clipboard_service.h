#pragma once
// The desktop clipboard ("general pasteboard"): read and write plain text, read and write every
// offered format as raw bytes, clear, and publish a text lazily so the application can see when
// another program asks for it. Any thread may call any method; the service serialises them.
//
// Failure texts are the system's own (see the k* constants).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/result.h"

namespace velto::platform::clipboard {

inline constexpr const char* kNotAvailable =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr const char* kNotSupported = "The selected clipboard is not supported with the current system configuration.";
inline constexpr const char* kHeldByOther = "The native clipboard is not accessible due to being held by another party.";
inline constexpr const char* kConversionFailure =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
    "appropriate format.";
std::string unknown_error(const std::string& description);

// The texts above as errors, with the code callers decide by: nothing in the requested format
// is NotFound, no clipboard here Unsupported, held by another client Busy, unconvertible Corrupt.
inline Error not_available_error() { return make_error(ErrorCode::NotFound, kNotAvailable); }
inline Error not_supported_error() { return make_error(ErrorCode::Unsupported, kNotSupported); }
inline Error held_by_other_error() { return make_error(ErrorCode::Busy, kHeldByOther); }
inline Error conversion_error() { return make_error(ErrorCode::Corrupt, kConversionFailure); }  // "Unknown error while interacting with the clipboard: {}"

// One offered format: its name (an X target or MIME type such as "image/png") and its bytes.
struct ClipboardItem {
  std::string format;
  std::string data;
  bool operator==(const ClipboardItem&) const = default;
};

// A text served on demand. The callbacks run on the service's own thread.
struct LazyText {
  std::string text;
  std::vector<std::string> marker_formats;  // offered too, served as empty data
  std::function<void()> on_text_read;       // each time someone asks for the text
  std::function<void()> on_owner_lost;      // someone else took the clipboard
  uint64_t at_stamp = 0;                    // as Holding::at_stamp
};

// How the application takes the clipboard for formats it writes.
struct Holding {
  // The display's time to take it at: a stamp from now_stamp() or owner_stamp(). The write then
  // fails (Busy), leaving the clipboard as it is, when another program has taken the clipboard
  // since that time, even one that has ended since. 0: take it now, whoever held it.
  uint64_t at_stamp = 0;
  // Once another program takes the clipboard from what was written (on the service's thread);
  // not when this application writes over it itself.
  std::function<void()> on_owner_lost;
};

class ClipboardService {
 public:
  virtual ~ClipboardService() = default;
  virtual Result<std::string> read_text() = 0;
  // Every offered format whose data fits; formats that would take the total past
  // `max_total_bytes` are left out. Fails only when the clipboard cannot be read at all.
  virtual Result<std::vector<ClipboardItem>> read_formats(size_t max_total_bytes) = 0;
  virtual Status write_text(const std::string& text) = 0;
  Status write_formats(std::vector<ClipboardItem> items) { return hold_formats(std::move(items), {}); }
  virtual Status hold_formats(std::vector<ClipboardItem> items, Holding holding) = 0;
  virtual Status clear() = 0;
  // Takes the clipboard with a lazily served text; returns the change count right after.
  virtual Result<uint64_t> publish_lazy_text(LazyText lazy) = 0;
  // Grows whenever this application takes the clipboard or another program takes it away.
  virtual uint64_t change_count() = 0;

  // The display's time now (never 0), to take the clipboard at a moment of the application's
  // choosing: a program that has the same stamp can later take it back only if nobody else
  // took it in between (see Holding).
  virtual Result<uint64_t> now_stamp() = 0;
  // The stamp at which this application took the clipboard it holds now; 0 when it holds none.
  virtual uint64_t owner_stamp() = 0;
  // The freedesktop clipboard-manager handover: asks the desktop's clipboard manager to take a
  // copy of what this application holds, serves it what it asks for, and waits up to `limit`
  // for its answer. NotFound when no clipboard manager runs or nothing is held; an error when
  // the manager refused or did not answer in time.
  virtual Status hand_over_to_manager(std::chrono::milliseconds limit) = 0;
};

// The X11 CLIPBOARD selection, served from a thread of the service's own with its own display
// connection. `display_name` empty: $DISPLAY.
Result<std::shared_ptr<ClipboardService>> open_x11_clipboard(const std::string& display_name = {});

}  // namespace velto::platform::clipboard
