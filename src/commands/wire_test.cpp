/*
 * Checks the key conversion, the accept and refuse rules of the decoders, the type notation and
 * the registry's handling of a recursive type. The decoder cases are a table of JSON texts: each
 * goes through json::parse, Wire<T>::decode and, on success, Wire<T>::encode, so one expected
 * string covers both directions or the exact error wording.
 */
#include "commands/wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velto::commands {
namespace {

using nlohmann::json;

TEST(CamelCaseKey, FollowsTheWireRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"provider_id", "providerId"}, {"base_url", "baseUrl"},         {"duration_secs", "durationSecs"},
      {"id", "id"},                  {"enabled", "enabled"},          {"always_on", "alwaysOn"},
      {"file_name", "fileName"},     {"model_2_id", "model2Id"},      {"trailing_", "trailing_"},
  };
  // The input is streamed so that a failure names its case. `model_2_id` shows that an underscore
  // before a digit goes too, while the final one in `trailing_` has no successor and stays.
  for (const auto& [in, out] : cases) EXPECT_EQ(camel_case_key(in), out) << in;
}

// Decodes `text` as type T and gives "ok:<encoded>" or the error text.
template <class T>
std::string decode_text(const std::string& text) {
  // Parsing real text matters: the parser stores 5 as unsigned and -1 as signed, so the cases
  // reach both integer branches. The text must be valid JSON, since json::parse throws otherwise.
  auto r = Wire<T>::decode(json::parse(text));
  if (!r.ok()) return r.error();
  return "ok:" + Wire<T>::encode(*r).dump();
}

TEST(Decoders, AcceptAndRefuseAsTheConventionSays) {
  struct Case {
    std::string type, input, expected;
  };
  const std::vector<Case> cases = {
      {"string", R"("x")", R"(ok:"x")"},
      {"string", "5", "invalid type: integer `5`, expected a string"},
      {"string", "null", "invalid type: null, expected a string"},
      {"bool", "true", "ok:true"},
      {"bool", R"("true")", R"(invalid type: string "true", expected a boolean)"},
      {"u64", "0", "ok:0"},
      {"u64", "18446744073709551615", "ok:18446744073709551615"},
      {"u64", "-1", "invalid value: integer `-1`, expected u64"},
      {"u64", "1.0", "invalid type: floating point `1.0`, expected u64"},
      {"u64", "1.5", "invalid type: floating point `1.5`, expected u64"},
      {"u64", R"("5")", R"(invalid type: string "5", expected u64)"},
      {"u16", "65536", "invalid value: integer `65536`, expected u16"},
      {"i64", "-9223372036854775808", "ok:-9223372036854775808"},
      {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64", "0.5", "invalid type: floating point `0.5`, expected i64"},
      {"f64", "3", "ok:3.0"},
      {"f64", "true", "invalid type: boolean `true`, expected f64"},
      {"f32", "2", "ok:2.0"},
      {"opt_string", "null", "ok:null"},
      {"opt_string", "true", "invalid type: boolean `true`, expected a string"},
      {"list", R"(["a","b"])", R"(ok:["a","b"])"},
      {"list", R"(["a",1])", "invalid type: integer `1`, expected a string"},
      {"list", R"({"a":1})", "invalid type: map, expected a sequence"},
      {"opt_i64", "[]", "invalid type: sequence, expected i64"},
  };
  // The type column picks the template instance. A name without a branch here leaves `got` empty,
  // which matches no expected text, so a mistyped row fails instead of passing unnoticed.
  for (const auto& c : cases) {
    std::string got;
    if (c.type == "string") got = decode_text<std::string>(c.input);
    if (c.type == "bool") got = decode_text<bool>(c.input);
    if (c.type == "u64") got = decode_text<uint64_t>(c.input);
    if (c.type == "u16") got = decode_text<uint16_t>(c.input);
    if (c.type == "i64") got = decode_text<int64_t>(c.input);
    if (c.type == "f64") got = decode_text<double>(c.input);
    if (c.type == "f32") got = decode_text<float>(c.input);
    // An optional adds only null to what its inner type takes, so its errors name the inner type:
    // `true` is refused with "expected a string".
    if (c.type == "opt_string") got = decode_text<std::optional<std::string>>(c.input);
    if (c.type == "opt_i64") got = decode_text<std::optional<int64_t>>(c.input);
    if (c.type == "list") got = decode_text<std::vector<std::string>>(c.input);
    EXPECT_EQ(got, c.expected) << c.type << " " << c.input;
  }
}

TEST(TypeNotation, WritesNestedTypes) {
  TypeRegistry reg;
  EXPECT_EQ(Wire<std::optional<std::vector<std::string>>>::describe(reg).notation(), "nullable<list<string>>");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the map's template arguments.
  EXPECT_EQ((Wire<std::map<std::string, uint16_t>>::describe(reg).notation()), "map<string, u16>");
  EXPECT_EQ(Wire<Usize>::describe(reg).notation(), "usize");
}

TEST(TypeRegistry, HoldsEachTypeOnceAndSurvivesSelfReference) {
  TypeRegistry reg;
  int builds = 0;
  // Declared before it is assigned so that the lambda can capture it by reference and pass itself
  // to the nested ensure call.
  std::function<TypeDefinition(TypeRegistry&)> build_node;
  build_node = [&](TypeRegistry& r) {
    ++builds;
    // A record that mentions itself finds its placeholder.
    TypeExpr self = r.ensure("Node", build_node);
    return record_type("Node", {"src/x", 1, 2}, "", {{"next", TypeExpr::nullable(self), false, ""}});
  };
  EXPECT_EQ(reg.ensure("Node", build_node).notation(), "Node");
  EXPECT_EQ(reg.ensure("Node", build_node).notation(), "Node");
  // Three ensure calls, one of them from inside the builder, lead to a single build. If the name
  // were recorded only after the builder returned, the nested call would recurse without end.
  EXPECT_EQ(builds, 1);
  ASSERT_NE(reg.find("Node"), nullptr);
  EXPECT_EQ(reg.find("Node")->body, TypeDefinition::Body::Record);
  EXPECT_EQ(reg.order(), std::vector<std::string>{"Node"});
}

}  // namespace
}  // namespace velto::commands
