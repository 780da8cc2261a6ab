/*
 * Builds the front end's JSON objects from the two snapshots, writing every key even when its
 * value is absent.
 */
#include "secure_input/secure_input_state.h"

namespace velto::secure_input {
namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  // Both arms are built as ordered_json because the conditional needs one common type: a pid of 77
  // gives 77, an empty optional gives null.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const SecureInputStatus& s) {
  nlohmann::ordered_json j;
  // ordered_json keeps insertion order, so moving an assignment moves its key in the output.
  j["enabled"] = s.enabled;
  j["sustained"] = s.sustained;
  j["culprit_pid"] = or_null(s.culprit_pid);
  j["culprit_name"] = or_null(s.culprit_name);
  j["fallback_active"] = s.fallback_active;
  j["covered_bindings"] = s.covered_bindings;
  j["degraded_bindings"] = s.degraded_bindings;
  j["uncovered_bindings"] = s.uncovered_bindings;
  j["recorder_blocked"] = s.recorder_blocked;
  j["held_bindings"] = s.held_bindings;
  return j;
}

nlohmann::ordered_json to_json(const KeyboardDiagnosticReport& r) {
  nlohmann::ordered_json j;
  j["secure_input_enabled"] = r.secure_input_enabled;
  // Pid and name are tested separately, so one can be null while the other is set.
  j["culprit_pid"] = or_null(r.culprit_pid);
  j["culprit_name"] = or_null(r.culprit_name);
  j["key_down"] = r.key_down;
  j["key_up"] = r.key_up;
  j["flags_changed"] = r.flags_changed;
  j["mouse"] = r.mouse;
  j["duration_ms"] = r.duration_ms;
  return j;
}

}  // namespace velto::secure_input
