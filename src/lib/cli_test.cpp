/*
 * Checks parse_cli and parse_unsigned by their results alone. Each parse_cli test builds an argv
 * with argv_of, then reads args when the line is accepted, or exit_code, out and err when it is
 * not. Accepted and refused command lines sit in tables, so a new case is usually one more row.
 */
#include "lib/cli.h"

#include <gtest/gtest.h>

namespace velto::cli {
namespace {

// Puts a program path first, because parse_cli is given the whole argv. Even argv_of({}) has one
// element, so the argv.back() calls in the failure messages below never meet an empty vector.
std::vector<std::string> argv_of(std::initializer_list<const char*> rest) {
  std::vector<std::string> v{"/opt/velto/bin/velto"};
  for (auto* r : rest) v.emplace_back(r);
  return v;
}

TEST(Cli, NoArgumentsGiveDefaults) {
  auto p = parse_cli(argv_of({}));
  // ASSERT, not EXPECT: the lines below dereference args, which holds nothing after a refusal.
  ASSERT_TRUE(p.args);
  EXPECT_FALSE(p.args->headless());
  EXPECT_FALSE(p.args->transcribe_file);
  // Not given is distinct from zero: the "--repeat=0" row below expects a held 0.
  EXPECT_FALSE(p.args->repeat);
}

TEST(Cli, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> argv;
    std::function<void(const CliArgs&)> check;
  } cases[] = {
      {argv_of({"-f", "a b.wav"}), [](const CliArgs& a) { EXPECT_EQ(a.transcribe_file, "a b.wav"); }},
      {argv_of({"--transcribe-file=a b.wav"}), [](const CliArgs& a) { EXPECT_EQ(a.transcribe_file, "a b.wav"); }},
      {argv_of({"--transcribe-file", "a b.wav"}),
       [](const CliArgs& a) {
         EXPECT_EQ(a.transcribe_file, "a b.wav");
         // A file to transcribe makes the run headless, while the --json and --model rows show
         // that those options alone do not.
         EXPECT_TRUE(a.headless());
       }},
      {argv_of({"--repeat", "+3"}), [](const CliArgs& a) { EXPECT_EQ(a.repeat, 3u); }},
      {argv_of({"--repeat=0"}), [](const CliArgs& a) { EXPECT_EQ(a.repeat, 0u); }},
      {argv_of({"--device-index", "18446744073709551615"}),
       [](const CliArgs& a) { EXPECT_EQ(a.device_index, UINT64_MAX); }},
      {argv_of({"--json"}), [](const CliArgs& a) { EXPECT_TRUE(a.json && !a.headless()); }},
      {argv_of({"--model", "parakeet-tdt"}),
       [](const CliArgs& a) { EXPECT_EQ(a.model, "parakeet-tdt"); EXPECT_FALSE(a.headless()); }},
      {argv_of({"--list-models", "--json"}), [](const CliArgs& a) { EXPECT_TRUE(a.list_models && a.headless()); }},
      {argv_of({"--list-devices"}), [](const CliArgs& a) { EXPECT_TRUE(a.list_devices && a.headless()); }},
      // An empty value after "=" is the value; the next argument stays an argument of its own.
      {argv_of({"--model=", "--list-models"}),
       [](const CliArgs& a) {
         EXPECT_EQ(a.model, "");
         EXPECT_TRUE(a.list_models && a.headless());
       }},
      {argv_of({"--model=", "--json"}), [](const CliArgs& a) { EXPECT_TRUE(a.model == "" && a.json); }},
      {argv_of({"--model=a=b"}), [](const CliArgs& a) { EXPECT_EQ(a.model, "a=b"); }},
      {argv_of({"--start-hidden", "--no-tray", "--debug", "--toggle-transcription", "--toggle-post-process",
                "--cancel"}),
       [](const CliArgs& a) {
         EXPECT_TRUE(a.start_hidden && a.no_tray && a.debug && a.toggle_transcription && a.toggle_post_process &&
                     a.cancel);
       }},
  };
  for (const auto& c : cases) {
    auto p = parse_cli(c.argv);
    // A refused row ends the whole test here, since check needs args; the last argument names the
    // row.
    ASSERT_TRUE(p.args) << c.argv.back() << ": " << p.err;
    c.check(*p.args);
  }
}

TEST(Cli, UsageErrorsExitWithStatusTwo) {
  // The bounds meet the accepted table: 18446744073709551615 (UINT64_MAX) passes there, and one
  // more is refused here. Signs, exponents and letters are refused rather than read up to the
  // first bad character, so "1e3" does not become 1.
  const std::vector<std::string> rejected[] = {
      argv_of({"--device-index", "-1"}), argv_of({"--repeat", "abc"}),   argv_of({"--repeat"}),
      argv_of({"--repeat="}),            argv_of({"--repeat", "1e3"}),   argv_of({"--version"}),
      argv_of({"mcp", "--debug"}),       argv_of({"MCP"}),               argv_of({"--cpu-only"}),
      argv_of({"--repeat", "18446744073709551616"}), argv_of({"--transcribe-worker=1"}),
      // Switches take no value.
      argv_of({"--debug=false"}), argv_of({"--json=1"}), argv_of({"--list-models="}),
      argv_of({"--start-hidden=true", "--list-models"}),
      // An empty count is refused, and the next argument is not taken in its place.
      argv_of({"--repeat=", "--list-models"}), argv_of({"--device-index=", "5"}),
  };
  for (const auto& argv : rejected) {
    auto p = parse_cli(argv);
    EXPECT_FALSE(p.args) << argv.back();
    EXPECT_EQ(p.exit_code, 2) << argv.back();
    EXPECT_FALSE(p.err.empty()) << argv.back();
    // The message belongs in err alone, leaving out empty.
    EXPECT_TRUE(p.out.empty()) << argv.back();
  }
  // The empty value is what is refused, not the argument after it.
  EXPECT_NE(parse_cli(argv_of({"--repeat=", "--list-models"})).err.find("'' is not an unsigned integer"),
            std::string::npos);
  // A refusal alone would not tell which argument caused it, as a stray "5" might be refused too;
  // the quoted empty value in the message does.
  EXPECT_NE(parse_cli(argv_of({"--device-index=", "5"})).err.find("'' is not an unsigned integer"),
            std::string::npos);
}

TEST(Cli, HelpListsEveryOptionInOrder) {
  auto p = parse_cli(argv_of({"--help"}));
  // Help also leaves args empty, so only exit_code tells it from a usage error: 0 here, 2 there.
  EXPECT_FALSE(p.args);
  EXPECT_EQ(p.exit_code, 0);
  const char* in_order[] = {"Velto - voice typing that understands Hinglish",
                            "--start-hidden",
                            "--no-tray",
                            "--toggle-transcription",
                            "--toggle-post-process",
                            "--cancel",
                            "--debug",
                            "-f,--transcribe-file WAV",
                            "as the app \u2014 no mic",
                            "--model MODEL",
                            "--device-index N",
                            "--list-devices",
                            "--list-models",
                            "--repeat N",
                            "--json"};
  size_t pos = 0;
  for (auto* needle : in_order) {
    // Each search starts where the previous text was found, so an option listed too early is
    // missed and fails the test, even though it is in the help.
    auto found = p.out.find(needle, pos);
    ASSERT_NE(found, std::string::npos) << needle << "\n" << p.out;
    pos = found;
  }
  EXPECT_NE(p.out.find("velto"), std::string::npos);
  EXPECT_EQ(p.out.find("--version"), std::string::npos);
}

// One leading plus is allowed, but digits must follow and fill the rest of the text. Refusal is
// nullopt, so "0" giving 0 cannot be mistaken for it.
TEST(Cli, ParseUnsigned) {
  struct Case {
    const char* in;
    std::optional<uint64_t> out;
  } cases[] = {{"0", 0},  {"+7", 7},       {"", std::nullopt},   {"+", std::nullopt},
               {"-1", std::nullopt}, {" 1", std::nullopt}, {"12a", std::nullopt},
               {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velto::cli
