/*
 * Checks the context built from empty assets, and the parsing and ordering of the versions it
 * carries.
 */
#include "config/app_context.h"

#include <gtest/gtest.h>

namespace velto::config {
namespace {

TEST(AppContext, IdentityVersionAndPolicies) {
  const AppContextValue ctx = build_app_context(EmbeddedAssets{});
  EXPECT_EQ(ctx.config.product_name, "Velto");
  EXPECT_EQ(ctx.config.identifier, "co.mervale.velto");
  EXPECT_EQ(ctx.package.version, *SemVer::parse("0.1.6"));
  EXPECT_EQ(ctx.package.crate_name, "velto");
  EXPECT_FALSE(ctx.config.asset_protocol_enabled);
  EXPECT_NE(ctx.config.csp.find("object-src 'none'"), std::string::npos);
  // None or one, depending on whether the build defines a non-empty feed.
  EXPECT_LE(ctx.config.updater.endpoints.size(), 1u);
  ASSERT_TRUE(ctx.capability);
  EXPECT_TRUE(ctx.capability->check("main", true, "plugin:autostart|enable").ok());
}

TEST(SemVer, ParsesAndOrders) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a <=> b
  } cases[] = {
      {"0.1.6", "0.1.6", 0},  {"0.1.6", "0.1.7", -1},       {"0.1.6", "0.2.0", -1},     {"1.0.0", "0.9.9", 1},
      {"v0.1.6", "0.1.6", 0}, {"0.1.7-beta", "0.1.7", -1},  {"0.1.7+build5", "0.1.7", 0}, {"0.10.0", "0.9.0", 1},
  };
  // A leading "v" and a "+build" suffix leave the order alone, a pre-release sorts below its
  // release, and 0.10.0 above 0.9.0 shows that parts compare as numbers, not text.
  for (const auto& c : cases) {
    auto a = SemVer::parse(c.a), b = SemVer::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    auto cmp = *a <=> *b;
    EXPECT_EQ(cmp < 0 ? -1 : cmp > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
  }
  // Three numeric parts without leading zeros are required, and a "-" must be followed by
  // something.
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "-1.2.3", "1..3"})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

}  // namespace
}  // namespace velto::config
