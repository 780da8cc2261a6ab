#pragma once
// The type vocabulary of the front-end contract: type expressions, named type definitions and
// the registry that holds each named type once. Commands, records and events describe their
// types here; the bindings description and the TypeScript generator read them back.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto::commands {

struct TypeExpr {
  enum class Kind { String, Bool, I8, I16, I32, I64, U8, U16, U32, U64, Usize, F32, F64, Nullable, List, Map, Unit, Named };
  Kind kind = Kind::Unit;
  std::string name;           // Named only
  std::vector<TypeExpr> args;  // Nullable, List: one; Map: key and value

  static TypeExpr of(Kind k) { return TypeExpr{k, {}, {}}; }
  static TypeExpr named(std::string n) { return TypeExpr{Kind::Named, std::move(n), {}}; }
  static TypeExpr nullable(TypeExpr t) { return TypeExpr{Kind::Nullable, {}, {std::move(t)}}; }
  static TypeExpr list(TypeExpr t) { return TypeExpr{Kind::List, {}, {std::move(t)}}; }
  static TypeExpr map(TypeExpr k, TypeExpr v) { return TypeExpr{Kind::Map, {}, {std::move(k), std::move(v)}}; }

  // The plain-text notation: "string", "nullable<u16>", "map<string, ShortcutBinding>".
  std::string notation() const;
  bool operator==(const TypeExpr&) const = default;
};

struct SourceLocation {
  std::string path;  // module path under src without extension, "src/settings"
  uint32_t line = 0;
  uint32_t column = 0;
  std::string text() const;  // "src/settings:396:48"
};

// Documentation texts are stored as the generator keeps them: every line begins with one blank.
std::string doc_text(std::initializer_list<std::string_view> lines);

struct FieldDescription {
  std::string name;
  TypeExpr type;
  bool optional = false;  // the key may be left out of the JSON object
  std::string documentation;
};

struct VariantDescription {
  std::string name;
  std::vector<FieldDescription> fields;  // empty for a unit variant
  bool has_fields = false;
  std::string documentation;
};

struct TypeDefinition {
  enum class Body { Placeholder, Record, Enum, Alias };
  std::string name;
  std::string documentation;
  SourceLocation location;
  Body body = Body::Placeholder;
  std::vector<FieldDescription> fields;      // Record
  std::vector<VariantDescription> variants;  // Enum
  std::optional<std::string> tag;            // Enum: key of an internally tagged form
  std::optional<TypeExpr> alias;             // Alias
};

// Each named type is held once. `ensure` stores a placeholder first and then builds the
// definition, so the types that a definition mentions enter before it, and a type that
// mentions itself finds its placeholder instead of recursing. Not thread-safe: built once on
// the start-up path.
class TypeRegistry {
 public:
  using Builder = std::function<TypeDefinition(TypeRegistry&)>;
  TypeExpr ensure(const std::string& name, const Builder& build);

  const TypeDefinition* find(const std::string& name) const;
  // Names in the order their finished definitions were stored.
  const std::vector<std::string>& order() const { return order_; }
  size_t size() const { return types_.size(); }

 private:
  std::map<std::string, TypeDefinition> types_;
  std::vector<std::string> order_;
};

// Convenience for definitions.
TypeDefinition record_type(std::string name, SourceLocation location, std::string documentation,
                           std::vector<FieldDescription> fields);
TypeDefinition unit_enum_type(std::string name, SourceLocation location, std::string documentation,
                              std::vector<std::pair<std::string, std::string>> variants);

}  // namespace velto::commands
