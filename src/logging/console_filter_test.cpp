/*
 * Runs raw values of the filter variable through ConsoleFilter::from_env_value, without touching
 * the environment, and checks the two things that come out: what passes() decides and whether a
 * warning text was left. A table covers grammar, fallback and precedence; the two tests after it
 * look at the wording of the warning and at values that are not valid UTF-8, which fall back
 * without one.
 */
#include "logging/console_filter.h"

#include <gtest/gtest.h>

namespace velto::log {
namespace {

struct Probe {
  Level level;
  const char* target;
  bool passes;
};

// warns says whether a warning is expected at all, not its wording; the probes are all put to the
// one filter built from env.
struct FilterCase {
  const char* env;  // nullptr: unset
  bool warns;
  std::vector<Probe> probes;
};

// Traced on "nodra_app_lib::tray=trace,warn": the prefix is compared as plain text, so
// "nodra_app_lib::tray_i18n" gets trace too, while "nodra_app_lib::audio" falls to the bare warn
// and loses Info. Unset and empty differ: nullptr gives info, "" lets Error through and stops
// Warn.
TEST(ConsoleFilter, DecidesByLongestMatchingPrefix) {
  const FilterCase cases[] = {
      {nullptr, false,
       {{Level::Info, "nodra_app_lib::tray", true}, {Level::Warn, "x", true}, {Level::Debug, "x", false}}},
      {"nodra_app_lib::tray=trace,warn", false,
       {{Level::Trace, "nodra_app_lib::tray", true},
        {Level::Trace, "nodra_app_lib::tray_i18n", true},
        {Level::Info, "nodra_app_lib::audio", false},
        {Level::Warn, "nodra_app_lib::audio", true}}},
      {"", false, {{Level::Error, "x", true}, {Level::Warn, "x", false}}},
      {"info,nodra_app_lib=loud", true, {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
      {"a/b/c", true, {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
      {"a=b=c", true, {{Level::Info, "x", true}}},
      {"debug/[unclosed", true, {{Level::Debug, "x", false}, {Level::Info, "x", true}}},
      {"debug/^ok$", false, {{Level::Debug, "x", true}}},
      {"nodra_app_lib", false, {{Level::Trace, "nodra_app_lib::x", true}, {Level::Error, "other", false}}},
      {"nodra_app_lib=", false, {{Level::Trace, "nodra_app_lib::x", true}}},
      {" WARN , ,nodra_app_lib::tray=DEBUG", false,
       {{Level::Debug, "nodra_app_lib::tray", true}, {Level::Info, "y", false}}},
      {"info,info=error", false, {{Level::Info, "x", true}}},  // "info" before '=' is a target prefix
      {"off", false, {{Level::Error, "x", false}}},
      {"debug,warn", false, {{Level::Info, "x", false}}},  // a later directive for the same prefix wins
  };
  for (const auto& c : cases) {
    std::string warning;
    auto filter = ConsoleFilter::from_env_value(c.env, "VELTO_LOG", &warning);
    EXPECT_EQ(!warning.empty(), c.warns) << (c.env ? c.env : "(unset)") << " " << warning;
    for (const auto& p : c.probes) {
      EXPECT_EQ(filter.passes(p.level, p.target), p.passes)
          << (c.env ? c.env : "(unset)") << " level " << level_name(p.level) << " target " << p.target;
    }
  }
}

TEST(ConsoleFilter, WarningNamesVariableValueAndFallback) {
  std::string warning;
  ConsoleFilter::from_env_value("info,x=nope", "VELTO_LOG", &warning);
  EXPECT_NE(warning.find("VELTO_LOG"), std::string::npos);
  EXPECT_NE(warning.find("\"info,x=nope\""), std::string::npos);
  EXPECT_NE(warning.find("falls back to the info level"), std::string::npos);
}

TEST(ConsoleFilter, InvalidUtf8FallsBackToInfoQuietly) {
  // Overlong forms and surrogates are as invalid as stray bytes.
  for (const char* value : {"\xff\xfe", "trace,x\xC0\xAF", "trace,x=\xED\xA0\x80"}) {
    std::string warning;
    auto f = ConsoleFilter::from_env_value(value, "VELTO_LOG", &warning);
    EXPECT_TRUE(warning.empty()) << value;
    EXPECT_TRUE(f.passes(Level::Info, "x")) << value;
    // Two of the values start with a well-formed "trace"; refusing Debug shows that the whole
    // value is dropped, not just the bad item.
    EXPECT_FALSE(f.passes(Level::Debug, "x")) << value;
  }
}

}  // namespace
}  // namespace velto::log
