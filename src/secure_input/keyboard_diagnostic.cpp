/*
 * Counts raw keyboard and mouse events for a fixed time and reports whether another program held
 * the keyboard. run_keyboard_diagnostic picks the length and turns exceptions into errors, while
 * measure_keyboard creates a listener from the factory, polls it until the deadline and then asks
 * the grab probe and its holder. Time comes from the context's clock, which must be set; the probe
 * may be absent.
 */
#include "secure_input/keyboard_diagnostic.h"

#include <algorithm>
#include <exception>

#include "logging/log.h"
#include "nodra_keys/listener.h"

namespace velto::secure_input {
namespace {

// Stops at UINT32_MAX instead of wrapping, so a flood of events cannot turn into a small count.
void bump(uint32_t& counter) {
  if (counter != UINT32_MAX) ++counter;
}

class HookListener final : public InputListener {
 public:
  explicit HookListener(std::unique_ptr<nodra_keys::KeyboardListener> listener) : listener_(std::move(listener)) {}
  std::optional<ObservedInput> try_recv() override {
    auto event = listener_->try_recv();
    if (!event) return std::nullopt;
    ObservedInput in;
    in.has_key = event->key.has_value();
    // An event without a key is a modifier change, so the key is looked at only when there is one.
    in.mouse_button = event->key && nodra_keys::is_mouse_button(*event->key);
    in.pressed = event->is_key_down;
    return in;
  }

 private:
  std::unique_ptr<nodra_keys::KeyboardListener> listener_;
};

}  // namespace

InputListenerFactory keyboard_hook_listeners(platform::keyboard::TapOpener open_tap) {
  return [open_tap = std::move(open_tap)]() -> Result<std::unique_ptr<InputListener>> {
    // No set of hotkeys to swallow: every event passes on to its window.
    auto listener = nodra_keys::KeyboardListener::create(open_tap);
    // The hook's error type is reduced to its message here, which measure_keyboard puts behind its
    // own prefix.
    if (!listener.ok()) return make_error(listener.error().message());
    return std::unique_ptr<InputListener>(std::make_unique<HookListener>(std::move(listener.value())));
  };
}

std::chrono::seconds diagnostic_length(std::optional<uint32_t> duration_secs) {
  if (!duration_secs) return std::chrono::seconds(10);
  return std::chrono::seconds(std::clamp<uint32_t>(*duration_secs, 3, 30));
}

Result<KeyboardDiagnosticReport> measure_keyboard(SecureInputContext& ctx, const InputListenerFactory& listen,
                                                  std::chrono::seconds length) {
  auto listener = listen ? listen() : Result<std::unique_ptr<InputListener>>(make_error("no keyboard listener"));
  if (!listener.ok()) return make_error("Failed to create keyboard listener: " + listener.error());
  // Read before the first input is taken, so that a grab released during the measurement is still
  // reported.
  const bool on_at_start = ctx.probe && ctx.probe->keyboard_grabbed();
  Clock& clock = *ctx.clock;
  const Clock::TimePoint start = clock.now();
  const Clock::TimePoint deadline = start + length;
  KeyboardDiagnosticReport r;
  while (clock.now() < deadline) {
    // Waiting inputs are taken one after another without sleeping, and the deadline is checked
    // before each, so a steady stream cannot prolong the measurement. The 10 ms pause applies only
    // when nothing is waiting.
    auto input = (*listener)->try_recv();
    if (!input) {
      clock.sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!input->has_key)
      bump(r.flags_changed);
    else if (input->mouse_button)
      bump(r.mouse);
    else
      bump(input->pressed ? r.key_down : r.key_up);
  }
  // Asked again at the end: a grab that began during the measurement still explains its counts.
  r.secure_input_enabled = on_at_start || (ctx.probe && ctx.probe->keyboard_grabbed());
  if (r.secure_input_enabled) {
    // The holder is looked up only now, so a grab that has already ended can be reported as
    // enabled without a culprit.
    if (auto owner = secure_input_owner(ctx)) {
      r.culprit_pid = owner->pid;
      r.culprit_name = owner->name;
    }
  }
  log::info(kLogTarget, "keyboard diagnostic: secure_input={} key_down={} key_up={} flags_changed={} mouse={}",
            r.secure_input_enabled, r.key_down, r.key_up, r.flags_changed, r.mouse);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  // The real elapsed time, which may exceed the requested length by part of a pause; a clock that
  // went back gives 0.
  r.duration_ms = static_cast<uint32_t>(std::clamp<long long>(elapsed, 0, UINT32_MAX));
  // Stops the listener before the report is handed over, so the hook is no longer active when the
  // caller sees the result.
  listener->reset();
  return r;
}

Result<KeyboardDiagnosticReport> run_keyboard_diagnostic(SecureInputContext& ctx, const InputListenerFactory& listen,
                                                         std::optional<uint32_t> duration_secs) {
  try {
    return measure_keyboard(ctx, listen, diagnostic_length(duration_secs));
  } catch (const std::exception& e) {
    return make_error(std::string("Diagnostic task failed: ") + e.what());
  }
}

}  // namespace velto::secure_input
