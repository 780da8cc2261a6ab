/*
 * Checks the output stage against a fake language-model client, so that the route taken, the
 * arguments passed and the text delivered can all be compared. Most tests start from configured,
 * which yields settings complete enough for a request, and then change the one thing under test.
 * The last test calls the string helpers directly with edge cases.
 */
#include "actions/post_processing.h"

#include <gtest/gtest.h>

#include "actions/testing/fake_services.h"
#include "support/log_capture.h"

namespace velto::actions {
namespace {

using testing::FakeLlm;

// The settings pass every skip check as they stand. The prompt names the placeholder twice so that
// a replacement stopping at the first one would show.
settings::AppSettings configured(const std::string& provider_id, bool structured) {
  settings::AppSettings s;
  s.post_process_providers = {{provider_id, "P", "http://127.0.0.1:1/v1", false, std::nullopt, structured}};
  s.post_process_provider_id = provider_id;
  s.post_process_models = {{provider_id, "m-1"}};
  s.post_process_api_keys = {{provider_id, "sk-secret"}};
  s.post_process_prompts = {{"p1", "Clean", "Fix this: ${output} and again ${output}"}};
  s.post_process_selected_prompt_id = "p1";
  return s;
}

// Each case spoils one part of a working configuration, so the logged reason can come only from
// that part.
TEST(PostProcessing, SkipReasonsKeepTheTranscript) {
  struct Case {
    const char* name;
    std::function<void(settings::AppSettings&)> change;
    std::string transcript;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"blank transcript", [](auto&) {}, "   ", "Post-processing skipped because the transcription is empty"},
      {"no provider", [](auto& s) { s.post_process_provider_id = "none"; }, "abc",
       "Post-processing enabled but no provider is selected"},
      {"blank model", [](auto& s) { s.post_process_models["custom"] = "  "; }, "abc",
       "Post-processing skipped because provider 'custom' has no model configured"},
      {"no prompt selected", [](auto& s) { s.post_process_selected_prompt_id.reset(); }, "abc",
       "Post-processing skipped because no prompt is selected"},
      {"prompt missing", [](auto& s) { s.post_process_selected_prompt_id = "gone"; }, "abc",
       "Post-processing skipped because prompt 'gone' was not found"},
      {"empty prompt", [](auto& s) { s.post_process_prompts[0].prompt = " \n"; }, "abc",
       "Post-processing skipped because the selected prompt is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs;
    auto s = configured("custom", false);
    c.change(s);
    FakeLlm llm;
    auto out = run_llm_post_processing(s, llm, c.transcript, true);
    // The blank case also shows that the transcript comes back untrimmed: three spaces in, three
    // spaces out.
    EXPECT_EQ(out.text, c.transcript);
    EXPECT_FALSE(out.post_processed_text);
    EXPECT_FALSE(out.post_process_prompt);
    // The checks run before ask_model, so a skipped run must not reach the client at all.
    EXPECT_TRUE(llm.calls().empty());
    EXPECT_TRUE(logs.contains(c.log));
  }
}

// The settings would allow a rewrite; the false argument alone prevents it, and snippets are
// expanded all the same.
TEST(PostProcessing, PlainBindingOnlyExpandsSnippets) {
  auto s = configured("custom", false);
  s.snippets = {{"brb", "be right back"}};
  FakeLlm llm;
  auto out = run_llm_post_processing(s, llm, "brb", false);
  EXPECT_EQ(out.text, "be right back");
  EXPECT_FALSE(out.post_processed_text);
  EXPECT_TRUE(llm.calls().empty());
}

TEST(PostProcessing, PlainRouteFillsEveryPlaceholderAndStripsThinking) {
  auto s = configured("custom", false);
  FakeLlm llm;
  // The two leading spaces, the reasoning block and the two newlines are cut first, then the
  // invisible character inside the word, which leaves "Hello".
  llm.plain_reply = std::optional<std::string>("  <think>plan</think>\n\nHel\xE2\x80\x8Blo");
  auto out = run_llm_post_processing(s, llm, "abc", true);
  EXPECT_EQ(out.text, "Hello");
  EXPECT_EQ(out.post_processed_text, "Hello");
  // The prompt is reported as configured, while the client below receives it with both
  // placeholders filled.
  EXPECT_EQ(out.post_process_prompt, "Fix this: ${output} and again ${output}");
  auto calls = llm.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].user_text, "Fix this: abc and again abc");
  EXPECT_TRUE(calls[0].disable_reasoning);
}

TEST(PostProcessing, StructuredReplies) {
  struct Case {
    const char* name;
    // There are three levels: no value leaves the fake without a schema reply, which the test
    // expects to act as a failed request; a result holding an empty optional is a reply without
    // content; otherwise the text is the reply.
    std::optional<Result<std::optional<std::string>>> reply;
    std::string text;
    bool rewritten;
    // The expected requests in order. Only the failed one goes on to the plain route; a reply that
    // arrives but is unusable does not cause a second request.
    std::vector<std::string> routes;
  };
  using R = Result<std::optional<std::string>>;
  const std::vector<Case> cases = {
      {"transcription member", R(std::optional<std::string>("{\"transcription\":\"Hello\"}")), "Hello", true, {"schema"}},
      {"not json is used raw", R(std::optional<std::string>("Hello there")), "Hello there", true, {"schema"}},
      {"object without the field keeps the transcript", R(std::optional<std::string>("{\"text\":\"Hello\"}")), "abc",
       false, {"schema"}},
      {"no content keeps the transcript", R(std::optional<std::string>()), "abc", false, {"schema"}},
      {"failure falls back to the plain route", std::nullopt, "rewritten", true, {"schema", "plain"}},
      {"reply empty after clean-up keeps the transcript", R(std::optional<std::string>("<think>x</think>")), "abc",
       false, {"schema"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = configured("openai", true);
    s.post_process_prompts[0].prompt = "Fix ${output} now ${output}";
    FakeLlm llm;
    llm.schema_reply = c.reply;
    auto out = run_llm_post_processing(s, llm, "abc", true);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.post_processed_text.has_value(), c.rewritten);
    EXPECT_EQ(out.post_process_prompt.has_value(), c.rewritten);
    auto calls = llm.calls();
    std::vector<std::string> routes;
    for (const auto& call : calls) routes.push_back(call.route);
    EXPECT_EQ(routes, c.routes);
    // Both placeholders are removed and the end is trimmed, but the two spaces around the first
    // one remain.
    EXPECT_EQ(calls[0].system_prompt, "Fix  now");
    // On this route the transcript is sent on its own, not inside the prompt.
    EXPECT_EQ(calls[0].user_text, "abc");
    EXPECT_FALSE(calls[0].disable_reasoning);
  }
}

// "OpenRouter" differs from a listed id only in its capitals, which shows that the comparison is
// case-sensitive.
TEST(PostProcessing, ReasoningSwitchOnlyForExactIds) {
  for (auto [id, expected] : std::vector<std::pair<std::string, bool>>{
           {"openrouter", true}, {"custom", true}, {"OpenRouter", false}, {"openai", false}}) {
    FakeLlm llm;
    (void)run_llm_post_processing(configured(id, false), llm, "abc", true);
    // This must be an ASSERT, since indexing an empty list on the next line would be undefined.
    ASSERT_EQ(llm.calls().size(), 1u);
    EXPECT_EQ(llm.calls()[0].disable_reasoning, expected) << id;
  }
}

TEST(PostProcessing, OnDeviceModel) {
  auto s = configured("apple_intelligence", true);
  // On this route the model text is read as a number and passed as the token limit.
  s.post_process_models["apple_intelligence"] = "512";
  FakeLlm llm;
  llm.apple_available = true;
  auto out = run_llm_post_processing(s, llm, "abc", true);
  EXPECT_EQ(out.text, "on device");
  EXPECT_EQ(llm.last_token_limit, 512);

  // The availability flag is left unset here. The transcript is kept, with no fallback to the
  // plain route.
  FakeLlm unavailable;
  EXPECT_EQ(run_llm_post_processing(s, unavailable, "abc", true).text, "abc");

  // Without structured support the id alone does not select the on-device model, even when it is
  // available.
  auto plain = configured("apple_intelligence", false);
  FakeLlm llm2;
  llm2.apple_available = true;
  EXPECT_EQ(run_llm_post_processing(plain, llm2, "abc", true).text, "rewritten");
  EXPECT_EQ(llm2.calls()[0].route, "plain");
}

TEST(PostProcessingHelpers, Texts) {
  EXPECT_EQ(apple_token_limit(" 512 "), 512);
  // Text that is not a number gives 0, as does a number too large for 32 bits, while a negative
  // one passes through.
  EXPECT_EQ(apple_token_limit("Apple Intelligence"), 0);
  EXPECT_EQ(apple_token_limit("-7"), -7);
  EXPECT_EQ(apple_token_limit("+7"), 7);
  EXPECT_EQ(apple_token_limit("99999999999"), 0);
  EXPECT_EQ(strip_think_block("  <think>plan</think>\n\nHello"), "Hello");
  EXPECT_EQ(strip_think_block("<think>never closed"), "<think>never closed");
  EXPECT_EQ(strip_think_block("Hi <think>x</think> there"), "Hi <think>x</think> there");
  // With no block to remove, even the leading spaces stay.
  EXPECT_EQ(strip_think_block("  plain"), "  plain");
  // The literals are split because b and c are hex digits and would otherwise be read as part of
  // the preceding escape.
  EXPECT_EQ(remove_invisible_characters("a\xE2\x80\x8B" "b\xEF\xBB\xBF" "c\xE2\x80\x8D"), "abc");
  EXPECT_EQ(system_prompt_without_placeholder("  Fix ${output} now ${output}  "), "Fix  now");
  EXPECT_FALSE(lookup_provider_value({}, "x"));
  EXPECT_EQ(lookup_provider_value({{"x", "1"}}, "x"), "1");
}

}  // namespace
}  // namespace velto::actions
