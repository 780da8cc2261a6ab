/*
 * Sends the paste chords and submit keys as single press and release events on the given
 * simulator. Each event's result goes through step(), which puts the name of the failed action
 * before the error, and VELTO_TRY ends the function at the first failure. The order of the calls
 * is the order the application sees, so a modifier goes down before its key and comes up after it.
 */
#include "clipboard/chords.h"

#include "input/paste_keycode.h"

namespace velto::clipboard {
namespace {

using platform::input::InputSimulator;
using platform::input::Key;

Status step(Status s, const char* context) {
  if (!s) return make_error(std::string(context) + s.error());
  return Status::success();
}

}  // namespace

// Evaluates the expression once and returns from the function around it on failure. Inside a
// lambda that is only the lambda, which is why calls to enter() below are wrapped again.
#define VELTO_TRY(expr)        \
  do {                         \
    Status s_ = (expr);        \
    if (!s_) return s_;        \
  } while (0)

Status send_cmd_v(InputSimulator& sim) {
  VELTO_TRY(step(sim.key_down(Key::Control), "Failed to press modifier key: "));
  VELTO_TRY(step(sim.click_code(input::resolve_cmd_v_keycode(sim)), "Failed to click V key: "));
  VELTO_TRY(step(sim.key_up(Key::Control), "Failed to release modifier key: "));
  return Status::success();
}

Status send_shift_insert(InputSimulator& sim) {
  VELTO_TRY(step(sim.key_down(Key::Shift), "Failed to press Shift key: "));
  // Press and release share one error text, and the release is sent only if the press went
  // through.
  Status click = sim.key_down(Key::Insert);
  if (click) click = sim.key_up(Key::Insert);
  VELTO_TRY(step(click, "Failed to click Insert key: "));
  VELTO_TRY(step(sim.key_up(Key::Shift), "Failed to release Shift key: "));
  return Status::success();
}

Status send_cmd_shift_v(InputSimulator& sim) {
  VELTO_TRY(step(sim.key_down(Key::Control), "Failed to press modifier key: "));
  VELTO_TRY(step(sim.key_down(Key::Shift), "Failed to press Shift key: "));
  VELTO_TRY(step(sim.click_code(input::resolve_cmd_v_keycode(sim)), "Failed to click V key: "));
  // Modifiers come up in the reverse order of their presses.
  VELTO_TRY(step(sim.key_up(Key::Shift), "Failed to release Shift key: "));
  VELTO_TRY(step(sim.key_up(Key::Control), "Failed to release modifier key: "));
  return Status::success();
}

Status send_paste_chord(settings::PasteMethod method, InputSimulator& sim) {
  switch (method) {
    case settings::PasteMethod::ShiftInsert: return send_shift_insert(sim);
    case settings::PasteMethod::CtrlShiftV: return send_cmd_shift_v(sim);
    // Every method other than the two above gets the plain chord, so callers must sort out methods
    // that do not paste by chord beforehand.
    default: return send_cmd_v(sim);
  }
}

Status send_auto_submit_key(InputSimulator& sim, settings::AutoSubmitKey key) {
  auto enter = [&]() -> Status {
    VELTO_TRY(step(sim.key_down(Key::Return), "Failed to press Return key: "));
    VELTO_TRY(step(sim.key_up(Key::Return), "Failed to release Return key: "));
    return Status::success();
  };
  switch (key) {
    case settings::AutoSubmitKey::Enter:
      return enter();
    case settings::AutoSubmitKey::CtrlEnter:
      VELTO_TRY(step(sim.key_down(Key::Control), "Failed to press Control key: "));
      VELTO_TRY(enter());
      VELTO_TRY(step(sim.key_up(Key::Control), "Failed to release Control key: "));
      return Status::success();
    // Here the command key really is Meta, unlike in the paste chords, where Control takes its
    // place.
    case settings::AutoSubmitKey::CmdEnter:
      VELTO_TRY(step(sim.key_down(Key::Meta), "Failed to press Meta/Cmd key: "));
      VELTO_TRY(enter());
      VELTO_TRY(step(sim.key_up(Key::Meta), "Failed to release Meta/Cmd key: "));
      return Status::success();
  }
  // Reached only with a value outside the enum's three cases; nothing is sent and that counts as
  // success.
  return Status::success();
}

#undef VELTO_TRY

}  // namespace velto::clipboard
