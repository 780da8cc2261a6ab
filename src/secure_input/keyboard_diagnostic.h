#pragma once
// The keyboard diagnostic: for a few seconds, counts the key presses, key releases, modifier
// changes and mouse button events that reach a raw keyboard listener of the application, and
// says whether another program held the keyboard meanwhile. Only counts are kept: no key's
// identity is stored, logged or returned.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/keyboard/key_tap.h"
#include "secure_input/secure_input.h"
#include "utils/result.h"

namespace velto::secure_input {

// One raw input as the diagnostic counts it.
struct ObservedInput {
  bool has_key = false;       // false: a modifier key changed
  bool mouse_button = false;  // the key is a mouse button
  bool pressed = false;
};

// A listener that swallows nothing; destroying it stops it.
class InputListener {
 public:
  virtual ~InputListener() = default;
  // The oldest input not yet taken; never waits.
  virtual std::optional<ObservedInput> try_recv() = 0;
};

// Creates a listener, or fails with the listener's error text.
using InputListenerFactory = std::function<Result<std::unique_ptr<InputListener>>()>;

// Listeners of the keyboard-hook library over the taps `open_tap` opens (the X display's).
InputListenerFactory keyboard_hook_listeners(platform::keyboard::TapOpener open_tap);

// What the two front-end commands reach (managed application state).
struct SecureInputService {
  std::shared_ptr<SecureInputContext> context;
  InputListenerFactory listeners;
};

// The measurement's length: 10 seconds without an argument, else the value clamped to 3 ... 30.
std::chrono::seconds diagnostic_length(std::optional<uint32_t> duration_secs);

// Measures for `length` on the calling thread (it blocks that long); the clock is the context's.
// Fails with "Failed to create keyboard listener: {}" when no listener can be had.
Result<KeyboardDiagnosticReport> measure_keyboard(SecureInputContext& ctx, const InputListenerFactory& listen,
                                                  std::chrono::seconds length);

// The command's body: the length from the argument, then the measurement; a measurement that
// ends abnormally fails with "Diagnostic task failed: {}".
Result<KeyboardDiagnosticReport> run_keyboard_diagnostic(SecureInputContext& ctx, const InputListenerFactory& listen,
                                                         std::optional<uint32_t> duration_secs);

}  // namespace velto::secure_input
