/*
 * Describes the secure-input status and the keyboard diagnostic report for the bindings. Both are
 * flat records of plain values and string lists, so neither description pulls further types into
 * the registry. The encoders are separate to_json functions, and the field names and order here
 * must be kept equal to theirs.
 */
#include "commands/bindings/secure_input_types.h"

namespace velto::commands {
namespace {
using K = TypeExpr::Kind;
TypeExpr t(K k) { return TypeExpr::of(k); }
// The false is the optional flag: these keys are always sent, and an unknown value shows as null.
FieldDescription f(std::string name, TypeExpr type, std::string doc = "") {
  return FieldDescription{std::move(name), std::move(type), false, std::move(doc)};
}
}  // namespace

TypeExpr Wire<secure_input::SecureInputStatus>::describe(TypeRegistry& reg) {
  // enabled is the live reading and sustained the judgement built on duration, so a password field
  // with brief focus can give enabled true and sustained false. The culprit's pid and name are
  // nullable separately, so a reader must handle a pid without a name.
  return reg.ensure("SecureInputStatus", [](TypeRegistry&) {
    return record_type(
        "SecureInputStatus", {"src/secure_input", 25, 35}, "",
        {f("enabled", t(K::Bool), doc_text({"Secure input is currently enabled (live check)"})),
         f("sustained", t(K::Bool),
           doc_text({"Enabled continuously long enough to be considered stuck (not just a",
                     "password field gaining momentary focus)"})),
         f("culprit_pid", TypeExpr::nullable(t(K::I32))), f("culprit_name", TypeExpr::nullable(t(K::String))),
         f("fallback_active", t(K::Bool), doc_text({"Carbon fallback registrations are currently active"})),
         f("covered_bindings", TypeExpr::list(t(K::String)),
           doc_text({"Binding ids shadow-registered with identical semantics"})),
         f("degraded_bindings", TypeExpr::list(t(K::String)),
           doc_text({"Side-specific binding ids widened to match either side while shadowed"})),
         f("uncovered_bindings", TypeExpr::list(t(K::String)),
           doc_text({"Binding ids that cannot fire at all (e.g. fn+key, registration failure)"})),
         f("recorder_blocked", t(K::Bool),
           doc_text({"The user tried to record a shortcut while secure input was active.",
                     "Treated as user impact even when every binding is covered, so the",
                     "warning banner appears and explains why recording refused."}))});
  });
}

TypeExpr Wire<secure_input::KeyboardDiagnosticReport>::describe(TypeRegistry& reg) {
  // The event counts and the duration are unsigned 32-bit; in milliseconds that range covers about
  // 49 days.
  return reg.ensure("KeyboardDiagnosticReport", [](TypeRegistry&) {
    return record_type("KeyboardDiagnosticReport", {"src/secure_input", 48, 35}, "",
                       {f("secure_input_enabled", t(K::Bool)), f("culprit_pid", TypeExpr::nullable(t(K::I32))),
                        f("culprit_name", TypeExpr::nullable(t(K::String))), f("key_down", t(K::U32)),
                        f("key_up", t(K::U32)), f("flags_changed", t(K::U32)), f("mouse", t(K::U32)),
                        f("duration_ms", t(K::U32))});
  });
}

}  // namespace velto::commands
