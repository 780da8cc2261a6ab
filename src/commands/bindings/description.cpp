#include "commands/bindings/description.h"

#include <fmt/format.h>

namespace velto::commands {

BindingsDescription build_bindings(const CommandList& commands) {
  BindingsDescription d;
  auto ordered = commands.ordered();
  d.commands.reserve(ordered.size());
  for (const CommandDefinition* c : ordered) d.commands.push_back(c->describe(d.types));
  d.events = describe_events(d.types);
  return d;
}

namespace {

using K = TypeExpr::Kind;

std::string ts_type(const TypeExpr& t) {
  switch (t.kind) {
    case K::String: return "string";
    case K::Bool: return "boolean";
    case K::Nullable: return ts_type(t.args.at(0)) + " | null";
    case K::List: {
      std::string inner = ts_type(t.args.at(0));
      if (inner.find(' ') != std::string::npos) inner = "(" + inner + ")";
      return inner + "[]";
    }
    case K::Map: return "{ [key in string]: " + ts_type(t.args.at(1)) + " }";
    case K::Unit: return "null";
    case K::Named: return t.name;
    default: return "number";  // every integer and float kind
  }
}

// A documentation text as a JSDoc comment at `indent`.
std::string ts_doc(const std::string& doc, const std::string& indent) {
  if (doc.empty()) return "";
  std::string out = indent + "/**\n";
  size_t start = 0;
  while (start <= doc.size()) {
    size_t end = doc.find('\n', start);
    if (end == std::string::npos) end = doc.size();
    std::string line = doc.substr(start, end - start);
    if (!line.empty() && line[0] == ' ') line.erase(0, 1);
    // A "*/" inside the text would end the comment early.
    for (size_t p; (p = line.find("*/")) != std::string::npos;) line.replace(p, 2, "*\\/");
    out += indent + " *" + (line.empty() ? "" : " " + line) + "\n";
    start = end + 1;
  }
  return out + indent + " */\n";
}

std::string ts_fields(const std::vector<FieldDescription>& fields, const std::string& indent) {
  std::string out;
  for (const auto& f : fields) {
    out += ts_doc(f.documentation, indent);
    out += fmt::format("{}{}{}: {};\n", indent, f.name, f.optional ? "?" : "", ts_type(f.type));
  }
  return out;
}

std::string ts_definition(const TypeDefinition& def) {
  std::string out = ts_doc(def.documentation, "");
  switch (def.body) {
    case TypeDefinition::Body::Record:
      out += fmt::format("export type {} = {{\n{}}};\n", def.name, ts_fields(def.fields, "  "));
      break;
    case TypeDefinition::Body::Alias:
      out += fmt::format("export type {} = {};\n", def.name, ts_type(*def.alias));
      break;
    case TypeDefinition::Body::Enum: {
      std::vector<std::string> alts;
      for (const auto& v : def.variants) {
        if (def.tag) {
          alts.push_back(fmt::format("{{ {}: \"{}\"; {}}}", *def.tag, v.name, [&] {
            std::string s;
            for (const auto& f : v.fields) s += fmt::format("{}{}: {}; ", f.name, f.optional ? "?" : "", ts_type(f.type));
            return s;
          }()));
        } else if (v.has_fields) {
          std::string s;
          for (const auto& f : v.fields) s += fmt::format("{}{}: {}; ", f.name, f.optional ? "?" : "", ts_type(f.type));
          alts.push_back(fmt::format("{{ {}: {{ {}}} }}", v.name, s));
        } else {
          alts.push_back(fmt::format("\"{}\"", v.name));
        }
      }
      out += fmt::format("export type {} =\n", def.name);
      for (size_t i = 0; i < alts.size(); ++i)
        out += fmt::format("  | {}{}\n", alts[i], i + 1 == alts.size() ? ";" : "");
      if (alts.empty()) out += "  never;\n";
      break;
    }
    case TypeDefinition::Body::Placeholder:
      out += fmt::format("export type {} = unknown;\n", def.name);
      break;
  }
  return out;
}

// change_binding -> changeBinding; history-update-payload -> historyUpdatePayload.
std::string ts_identifier(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_' || c == '-') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

std::string ts_command(const CommandDescription& c) {
  std::string params, keys;
  for (const auto& a : c.arguments) {
    const std::string key = camel_case_key(a.name);
    if (!params.empty()) params += ", ";
    params += key + ": " + ts_type(a.type);
    keys += (keys.empty() ? "" : ", ") + key;
  }
  const std::string call =
      c.arguments.empty() ? fmt::format("invoke(\"{}\")", c.name) : fmt::format("invoke(\"{}\", {{ {} }})", c.name, keys);
  std::string out = ts_doc(c.documentation, "    ");
  switch (c.result.kind) {
    case ResultShape::Kind::Nothing:
      out += fmt::format("    async {}({}): Promise<null> {{\n      await {};\n      return null;\n    }},\n",
                         ts_identifier(c.name), params, call);
      break;
    case ResultShape::Kind::Value:
      out += fmt::format("    async {}({}): Promise<{}> {{\n      return (await {}) as {};\n    }},\n",
                         ts_identifier(c.name), params, ts_type(c.result.ok), call, ts_type(c.result.ok));
      break;
    case ResultShape::Kind::ResultOrError: {
      const std::string ok = ts_type(c.result.ok), err = ts_type(c.result.error);
      out += fmt::format(
          "    async {}({}): Promise<Result<{}, {}>> {{\n"
          "      try {{\n"
          "        return {{ status: \"ok\", data: (await {}) as {} }};\n"
          "      }} catch (e) {{\n"
          "        if (e instanceof Error) throw e;\n"
          "        return {{ status: \"error\", error: e as {} }};\n"
          "      }}\n"
          "    }},\n",
          ts_identifier(c.name), params, ok, err, call, ok, err);
      break;
    }
  }
  return out;
}

}  // namespace

std::string generate_typescript(const BindingsDescription& d) {
  std::string out =
      "// Generated from the application's command list. Do not edit by hand.\n\n"
      "export type Result<T, E> = { status: \"ok\"; data: T } | { status: \"error\"; error: E };\n\n"
      "export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;\n"
      "export type Unlisten = () => void;\n"
      "export type Listen = (event: string, handler: (payload: unknown) => void) => Promise<Unlisten>;\n\n";
  out += "export function createCommands(invoke: Invoke) {\n  return {\n";
  for (const auto& c : d.commands) out += ts_command(c);
  out += "  };\n}\n\n";
  out += "export function createEvents(listen: Listen) {\n  return {\n";
  for (const auto& e : d.events) {
    const std::string p = ts_type(e.payload);
    out += fmt::format(
        "    {}: {{\n      name: \"{}\" as const,\n"
        "      listen: (handler: (payload: {}) => void): Promise<Unlisten> =>\n"
        "        listen(\"{}\", (payload) => handler(payload as {})),\n    }},\n",
        ts_identifier(e.name), e.name, p, e.name, p);
  }
  out += "  };\n}\n\n";
  for (const auto& name : d.types.order()) out += ts_definition(*d.types.find(name)) + "\n";
  return out;
}

}  // namespace velto::commands
