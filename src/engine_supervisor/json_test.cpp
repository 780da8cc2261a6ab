/*
 * Reads integers as i32, i64, u32 and u64 and checks that JsonReader accepts or refuses each one,
 * where refusing means throwing JsonError.
 */
#include "engine_supervisor/json_reader.h"

#include <gtest/gtest.h>

namespace velto::engine_supervisor {
namespace {

TEST(JsonReader, IntegerRangesPerFieldType) {
  struct Case {
    std::string text;
    char type;  // i = i32, l = i64, u = u32, U = u64
    bool ok;
  };
  // Many rows sit on a range limit, such as 2147483647 read and 2147483648 refused as i32. The
  // last ones turn on spelling: 01 and 1e2 are refused although 1 and 100 would fit, while -0 is
  // read even as u64.
  std::vector<Case> cases{
      {"-2147483648", 'i', true},          {"2147483647", 'i', true},           {"2147483648", 'i', false},
      {"-9223372036854775808", 'l', true}, {"9223372036854775808", 'l', false}, {"4294967295", 'u', true},
      {"4294967296", 'u', false},          {"18446744073709551615", 'U', true}, {"-1", 'U', false},
      {"-0", 'U', true},                   {"01", 'i', false},                  {"1e2", 'i', false},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    bool ok = true;
    try {
      switch (c.type) {
        case 'i': r.read_i32(); break;
        case 'l': r.read_i64(); break;
        case 'u': r.read_u32(); break;
        default: r.read_u64(); break;
      }
    } catch (const JsonError&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.text << " as " << c.type;
  }
}

}  // namespace
}  // namespace velto::engine_supervisor
