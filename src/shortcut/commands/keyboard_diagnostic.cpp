/*
 * Counts keyboard and mouse-button events from a temporary listener over a given time. The
 * listener is opened first, then polled in short waits against the injected clock, drained and
 * stopped before the report is returned. Each event passes through one classifier that updates the
 * report's counters.
 */
#include "shortcut/commands/keyboard_diagnostic.h"

#include <algorithm>

#include "logging/log.h"
#include "nodra_keys/listener.h"

namespace velto::shortcut {
namespace {

constexpr const char* kTarget = "nodra_app_lib::secure_input::imp";
// How long one wait for an event lasts at most, so the deadline is checked often.
constexpr std::chrono::milliseconds kPoll{10};

// An event without a key is a modifier change. Otherwise the lower-cased key name separates mouse
// buttons from keys, and the name is dropped on return.
void count(const nodra_keys::KeyEvent& e, commands::KeyboardDiagnosticReport& r) {
  if (!e.key) {
    ++r.flags_changed;
    return;
  }
  std::string name(nodra_keys::key_name(*e.key));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // Presses and releases share this counter, so one full click adds 2.
  if (name.rfind("mouse", 0) == 0)
    ++r.mouse;
  else if (e.is_key_down)
    ++r.key_down;
  else
    ++r.key_up;
}

}  // namespace

Result<commands::KeyboardDiagnosticReport> measure_keyboard(const platform::keyboard::TapOpener& open_tap,
                                                             std::chrono::milliseconds length,
                                                             const DiagnosticClock& clock) {
  auto listener = nodra_keys::KeyboardListener::create(open_tap);
  if (!listener) return make_error("Failed to create keyboard listener: " + listener.error().message());
  commands::KeyboardDiagnosticReport report;
  const auto start = clock.now();
  const auto deadline = start + length;
  for (auto now = start; now < deadline; now = clock.now()) {
    std::optional<nodra_keys::KeyEvent> event;
    // With 25 ms left this waits 10 ms, with 4 ms left only 4 ms; the short cap also lets a
    // replaced clock be noticed soon.
    const auto wait = std::min<std::chrono::nanoseconds>(deadline - now, kPoll);
    const auto got = (*listener)->recv_timeout(wait, event);
    if (got == nodra_keys::KeyboardListener::Wait::Ended) break;
    if (got == nodra_keys::KeyboardListener::Wait::Event && event) count(*event, report);
  }
  // Events that arrived before the deadline but were not yet taken still count.
  while (auto event = (*listener)->try_recv()) count(*event, report);
  (*listener)->stop();
  // Measured after the drain and stop, so it can exceed the requested length, or fall short when
  // the listener ended early.
  report.duration_ms = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
  log::info(kTarget, "keyboard diagnostic: secure_input={} key_down={} key_up={} flags_changed={} mouse={}",
            report.secure_input_enabled, report.key_down, report.key_up, report.flags_changed, report.mouse);
  return report;
}

}  // namespace velto::shortcut
