/*
 * Checks name extraction on literal JSON, and the whole fetch against a LoopbackServer on the
 * local machine. The responder decides what the provider answers, and the recorded requests show
 * what the client really sent. Each test creates its own server, so request counts start at zero.
 */
#include "llm_client/model_list.h"

#include <gtest/gtest.h>

#include "llm_client/loopback_server.h"

namespace velto::llm_client {
namespace {

using testing::LoopbackServer;
using testing::Reply;
using testing::SeenRequest;

// Builds settings with a single provider whose label is "Label " plus its id, the text the
// missing-key message is expected to show.
settings::AppSettings settings_for(const std::string& id, const std::string& base, const std::string& key) {
  settings::AppSettings s;
  s.post_process_providers = {{id, "Label " + id, base, false, "/models", false}};
  s.post_process_api_keys = {{id, key}};
  return s;
}

TEST(ModelListTest, ExtractsBothShapes) {
  struct Case {
    const char* body;
    std::vector<std::string> want;
  };
  // The first case covers a fallback from a non-string id to the name and a bare string that is
  // skipped inside "data". In the second the roles are reversed: objects are skipped in a
  // top-level array, and the repeated "x" stays.
  const Case cases[] = {
      {R"({"data": [{"id": "a"}, {"name": "b"}, {"id": 5, "name": "c"}, "d"]})", {"a", "b", "c"}},
      {R"(["x", {"id": "y"}, "z", "x"])", {"x", "z", "x"}},
      {R"({"models": ["m"]})", {}},
      {R"("text")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_model_names(nlohmann::json::parse(c.body)), c.want) << c.body;
}

TEST(ModelListTest, FetchesWithProviderHeaders) {
  LoopbackServer server([](const SeenRequest&, size_t) { return Reply{200, R"({"data":[{"id":"m1"},{"id":"m2"}]})"}; });
  // The trailing slashes are deliberate: the path expected below is "/v1/models", with a single
  // slash before "models".
  auto r = fetch_post_process_models(settings_for("openai", server.base() + "/v1//", "sk-1"), "openai");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (std::vector<std::string>{"m1", "m2"}));
  auto reqs = server.requests();
  // Asserted, not just expected, because the lines below index the first request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/models");
  EXPECT_EQ(reqs[0].headers.find("Authorization")->second, "Bearer sk-1");
}

TEST(ModelListTest, CustomProviderWithoutKeySendsNoAuth) {
  LoopbackServer server([](const SeenRequest&, size_t) { return Reply{200, R"(["local"])"}; });
  auto r = fetch_post_process_models(settings_for("custom", server.base(), ""), "custom");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), std::vector<std::string>{"local"});
  EXPECT_EQ(server.requests()[0].headers.count("Authorization"), 0u);
}

TEST(ModelListTest, Failures) {
  // The path picks the reply: a base URL ending in /bad leads to the 401, any other to a 200 whose
  // body is not JSON.
  LoopbackServer server([](const SeenRequest& req, size_t) {
    if (req.path == "/bad/models") return Reply{401, "no key"};
    return Reply{200, "<html>"};
  });
  EXPECT_EQ(fetch_post_process_models(settings_for("openai", server.base(), "k"), "nope").error(),
            "Provider 'nope' not found");
  EXPECT_EQ(fetch_post_process_models(settings_for("openai", server.base(), "   "), "openai").error(),
            "API key is required for Label openai. Please add an API key to list available models.");
  // Has to stay ahead of the calls below, which do reach the server. It proves that an unknown
  // provider and a blank key are refused without a request.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(fetch_post_process_models(settings_for("openai", server.base() + "/bad", "k"), "openai").error(),
            "Model list request failed (401 Unauthorized): no key");
  auto parse = fetch_post_process_models(settings_for("openai", server.base(), "k"), "openai");
  // Compares only the start of the text, since the URL that follows contains a port that changes
  // between runs.
  EXPECT_EQ(parse.error().rfind("Failed to parse model list response (kind: decode, url: ", 0), 0u) << parse.error();
  auto apple = fetch_post_process_models(settings_for("apple_intelligence", "apple-intelligence://local", ""),
                                         "apple_intelligence");
  EXPECT_EQ(apple.value(), std::vector<std::string>{"Apple Intelligence"});
}

}  // namespace
}  // namespace velto::llm_client
