/*
 * Writes type expressions, source locations and documentation lines as text, and keeps the
 * registry of named types. `ensure` runs a builder that may call `ensure` again for the types it
 * mentions, and it hands back a reference by name, not the definition. Definitions thus refer to
 * each other by name, which lets them form cycles.
 */
#include "commands/type_expr.h"

#include <fmt/format.h>

namespace velto::commands {

// Works from the outside in, so a nullable list of u16 reads "nullable<list<u16>>". A Nullable,
// List or Map that lacks its arguments makes `at` throw.
std::string TypeExpr::notation() const {
  switch (kind) {
    case Kind::String: return "string";
    case Kind::Bool: return "bool";
    case Kind::I8: return "i8";
    case Kind::I16: return "i16";
    case Kind::I32: return "i32";
    case Kind::I64: return "i64";
    case Kind::U8: return "u8";
    case Kind::U16: return "u16";
    case Kind::U32: return "u32";
    case Kind::U64: return "u64";
    case Kind::Usize: return "usize";
    case Kind::F32: return "f32";
    case Kind::F64: return "f64";
    case Kind::Nullable: return "nullable<" + args.at(0).notation() + ">";
    case Kind::List: return "list<" + args.at(0).notation() + ">";
    case Kind::Map: return "map<" + args.at(0).notation() + ", " + args.at(1).notation() + ">";
    case Kind::Unit: return "unit";
    case Kind::Named: return name;
  }
  // Reached only by a value outside the enum, as the switch names every kind.
  return "unit";
}

std::string SourceLocation::text() const { return fmt::format("{}:{}:{}", path, line, column); }

std::string doc_text(std::initializer_list<std::string_view> lines) {
  std::string out;
  // A flag is needed because `out` is still empty after an empty first line: {"", "b"} must give
  // "\n b".
  bool first = true;
  for (auto l : lines) {
    if (!first) out += '\n';
    first = false;
    // An empty line stays empty, as the generator stores it.
    if (!l.empty()) {
      out += ' ';
      out += l;
    }
  }
  return out;
}

TypeExpr TypeRegistry::ensure(const std::string& name, const Builder& build) {
  // A known name skips the builder, so the first definition stored under it stays.
  if (types_.find(name) == types_.end()) {
    TypeDefinition placeholder;
    placeholder.name = name;
    types_.emplace(name, std::move(placeholder));
    TypeDefinition def = build(*this);
    // Keeps the stored name equal to its key, whatever the builder filled in.
    def.name = name;
    types_[name] = std::move(def);
    // Added after the build, so if A mentions B the order is B, A.
    order_.push_back(name);
  }
  return TypeExpr::named(name);
}

// Null for an unknown name. While a type is still being built, this finds its placeholder.
const TypeDefinition* TypeRegistry::find(const std::string& name) const {
  auto it = types_.find(name);
  return it == types_.end() ? nullptr : &it->second;
}

TypeDefinition record_type(std::string name, SourceLocation location, std::string documentation,
                           std::vector<FieldDescription> fields) {
  TypeDefinition d;
  d.name = std::move(name);
  d.location = std::move(location);
  d.documentation = std::move(documentation);
  d.body = TypeDefinition::Body::Record;
  d.fields = std::move(fields);
  return d;
}

TypeDefinition unit_enum_type(std::string name, SourceLocation location, std::string documentation,
                              std::vector<std::pair<std::string, std::string>> variants) {
  TypeDefinition d;
  d.name = std::move(name);
  d.location = std::move(location);
  d.documentation = std::move(documentation);
  d.body = TypeDefinition::Body::Enum;
  for (auto& [n, doc] : variants) d.variants.push_back(VariantDescription{n, {}, false, doc});
  return d;
}

}  // namespace velto::commands
