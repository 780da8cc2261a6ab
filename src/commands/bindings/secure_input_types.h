#pragma once
// The records of the keyboard-grab watch on the command boundary: the status snapshot and the
// keyboard diagnostic's report.

#include "commands/wire.h"
#include "secure_input/secure_input_state.h"

namespace velto::commands {

template <>
struct Wire<secure_input::SecureInputStatus> {
  static ojson encode(const secure_input::SecureInputStatus& s) { return secure_input::to_json(s); }
  static TypeExpr describe(TypeRegistry& reg);
};
template <>
struct Wire<secure_input::KeyboardDiagnosticReport> {
  static ojson encode(const secure_input::KeyboardDiagnosticReport& r) { return secure_input::to_json(r); }
  static TypeExpr describe(TypeRegistry& reg);
};

}  // namespace velto::commands
