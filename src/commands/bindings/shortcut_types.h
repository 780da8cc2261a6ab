#pragma once
// The results of the shortcut commands on the command boundary: a binding change, a keyboard
// implementation switch, the Secure Input status and the keyboard diagnostic.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/bindings/settings_types.h"
#include "commands/wire.h"

namespace velto::commands {

// The result of change_binding and reset_binding.
struct BindingResponse {
  bool success = false;
  std::optional<settings::ShortcutBinding> binding;  // as stored after the change; none unless success
  std::optional<std::string> error;                  // why nothing changed; none on success
};

// The result of change_keyboard_implementation_setting.
struct ImplementationChangeResult {
  bool success = true;
  std::vector<std::string> reset_bindings;  // ids reset to their default shortcut, in visiting order
};

// What the front end is shown of Secure Input.
struct SecureInputStatus {
  bool enabled = false;
  bool sustained = false;
  std::optional<int32_t> culprit_pid;
  std::optional<std::string> culprit_name;
  bool fallback_active = false;
  std::vector<std::string> covered_bindings;
  std::vector<std::string> degraded_bindings;
  std::vector<std::string> uncovered_bindings;
  bool recorder_blocked = false;
  // Binding ids whose key combination another program (a window manager) grabs.
  std::vector<std::string> held_bindings;
};

// The keyboard diagnostic's counts; key identities are never recorded.
struct KeyboardDiagnosticReport {
  bool secure_input_enabled = false;
  std::optional<int32_t> culprit_pid;
  std::optional<std::string> culprit_name;
  uint32_t key_down = 0;
  uint32_t key_up = 0;
  uint32_t flags_changed = 0;
  uint32_t mouse = 0;
  uint32_t duration_ms = 0;
};

#define VELTO_RESULT_WIRE(T)                    \
  template <>                                   \
  struct Wire<T> {                              \
    static ojson encode(const T& value);        \
    static TypeExpr describe(TypeRegistry& reg); \
  };
VELTO_RESULT_WIRE(BindingResponse)
VELTO_RESULT_WIRE(ImplementationChangeResult)
VELTO_RESULT_WIRE(SecureInputStatus)
VELTO_RESULT_WIRE(KeyboardDiagnosticReport)
#undef VELTO_RESULT_WIRE

}  // namespace velto::commands
