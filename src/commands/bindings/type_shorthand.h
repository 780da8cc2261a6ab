#pragma once
// Shorthand shared by the files that describe the front end's types.

#include "commands/type_expr.h"

namespace velto::commands {

// The type expression of a plain kind: t(TypeExpr::Kind::String).
inline TypeExpr t(TypeExpr::Kind k) { return TypeExpr::of(k); }

}  // namespace velto::commands
