#pragma once
// Shorthand shared by the files that describe the front end's types.

#include <string>
#include <utility>

#include "commands/type_expr.h"

namespace velto::commands {

// The type expression of a plain kind: t(TypeExpr::Kind::String).
inline TypeExpr t(TypeExpr::Kind k) { return TypeExpr::of(k); }

// A record's field; `optional` when the key may be left out.
inline FieldDescription field(std::string name, TypeExpr type, std::string doc = "", bool optional = false) {
  return FieldDescription{std::move(name), std::move(type), optional, std::move(doc)};
}

}  // namespace velto::commands
