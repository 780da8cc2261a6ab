/*
 * Supplies the encoding and the type description of the four shortcut command results. Each type
 * has one Record table giving its name, source location, documentation and members, and both Wire
 * functions forward to that same table, so the JSON and the description draw on one member list.
 * There is no decode here, since these types are declared as results only.
 */
#include "commands/bindings/shortcut_types.h"

#include "commands/bindings/record_wire.h"

namespace velto::commands {
namespace {

// The table is a function-local static: it is built on the first call, whether that comes from
// encode or describe, initialised once even when threads race, and the returned reference stays
// valid afterwards. The other three accessors work the same way. The empty string is the type's
// documentation, so this record carries none.
const Record<BindingResponse>& binding_response() {
  static const Record<BindingResponse> r("BindingResponse", {"src/shortcut/mod", 154, 21}, "",
                                         {member("success", &BindingResponse::success),
                                          member("binding", &BindingResponse::binding),
                                          member("error", &BindingResponse::error)});
  return r;
}

// Here the type itself and reset_bindings have documentation, while success is listed without any.
// Leaving out the last argument of member is how a field goes undocumented.
const Record<ImplementationChangeResult>& implementation_change_result() {
  static const Record<ImplementationChangeResult> r(
      "ImplementationChangeResult", {"src/shortcut/mod", 339, 21},
      doc_text({"Result of changing keyboard implementation"}),
      {member("success", &ImplementationChangeResult::success),
       member("reset_bindings", &ImplementationChangeResult::reset_bindings,
              doc_text({"List of binding IDs that were reset to defaults due to incompatibility"}))});
  return r;
}

// Members are tied to the struct by pointer, so renaming a field in the header breaks the build
// here, but adding one does not: a new field needs its own member entry or it will not reach the
// table. The quoted name is separate from the C++ name and has to be kept in step by hand.
const Record<SecureInputStatus>& secure_input_status() {
  using S = SecureInputStatus;
  static const Record<S> r(
      "SecureInputStatus", {"src/secure_input", 25, 35}, "",
      {member("enabled", &S::enabled, doc_text({"Secure input is currently enabled (live check)"})),
       member("sustained", &S::sustained,
              doc_text({"Enabled continuously long enough to be considered stuck (not just a",
                        "password field gaining momentary focus)"})),
       member("culprit_pid", &S::culprit_pid), member("culprit_name", &S::culprit_name),
       member("fallback_active", &S::fallback_active, doc_text({"Carbon fallback registrations are currently active"})),
       member("covered_bindings", &S::covered_bindings, doc_text({"Binding ids shadow-registered with identical semantics"})),
       member("degraded_bindings", &S::degraded_bindings,
              doc_text({"Side-specific binding ids widened to match either side while shadowed"})),
       member("uncovered_bindings", &S::uncovered_bindings,
              doc_text({"Binding ids that cannot fire at all (e.g. fn+key, registration failure)"})),
       member("recorder_blocked", &S::recorder_blocked,
              doc_text({"The user tried to record a shortcut while secure input was active.",
                        "Treated as user impact even when every binding is covered, so the",
                        "warning banner appears and explains why recording refused."})),
       member("held_bindings", &S::held_bindings,
              doc_text({"Binding ids whose key combination another program (a window manager) grabs"}))});
  return r;
}

// Apart from the Secure Input state and culprit, this holds plain tallies and a duration, and no
// member can name a key. Keep it so when extending it, because the documentation on key_down
// states that key identity is never captured.
const Record<KeyboardDiagnosticReport>& keyboard_diagnostic_report() {
  using K = KeyboardDiagnosticReport;
  static const Record<K> r(
      "KeyboardDiagnosticReport", {"src/secure_input", 48, 35}, "",
      {member("secure_input_enabled", &K::secure_input_enabled), member("culprit_pid", &K::culprit_pid),
       member("culprit_name", &K::culprit_name),
       member("key_down", &K::key_down, doc_text({"Counts only \u2014 key identity is deliberately never captured."})),
       member("key_up", &K::key_up), member("flags_changed", &K::flags_changed), member("mouse", &K::mouse),
       member("duration_ms", &K::duration_ms)});
  return r;
}

}  // namespace

// These definitions are the way into the tables above, which have internal linkage. A further
// result type needs three things: its Wire declaration in the header, a table, and a pair of
// forwarders like these.
ojson Wire<BindingResponse>::encode(const BindingResponse& v) { return binding_response().encode(v); }
TypeExpr Wire<BindingResponse>::describe(TypeRegistry& reg) { return binding_response().describe(reg); }
ojson Wire<ImplementationChangeResult>::encode(const ImplementationChangeResult& v) {
  return implementation_change_result().encode(v);
}
TypeExpr Wire<ImplementationChangeResult>::describe(TypeRegistry& reg) {
  return implementation_change_result().describe(reg);
}
ojson Wire<SecureInputStatus>::encode(const SecureInputStatus& v) { return secure_input_status().encode(v); }
TypeExpr Wire<SecureInputStatus>::describe(TypeRegistry& reg) { return secure_input_status().describe(reg); }
ojson Wire<KeyboardDiagnosticReport>::encode(const KeyboardDiagnosticReport& v) {
  return keyboard_diagnostic_report().encode(v);
}
TypeExpr Wire<KeyboardDiagnosticReport>::describe(TypeRegistry& reg) {
  return keyboard_diagnostic_report().describe(reg);
}

}  // namespace velto::commands
