/*
 * Runs the chat client against small HTTP servers on the loopback interface and checks both sides:
 * what the server received and what the caller got back. Most tests build a server with always(),
 * point provider() at its base URL and then look at requests(). The client's memory of rejected
 * reasoning fields outlives a single test, so tests that depend on it use model names of their
 * own. Raw sockets stand in for a provider that never answers or refuses the connection, and the
 * last test covers the URL redaction and error text helpers directly.
 */
#include "llm_client/chat_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "llm_client/loopback_server.h"
#include "support/log_capture.h"

namespace velto::llm_client {
namespace {

using testing::LoopbackServer;
using testing::Reply;
using testing::SeenRequest;

// The nested braces produce {"choices":[{"message":{"role":"assistant","content":...}}]}; the
// extra level around the message object is what makes `choices` an array of one element.
std::string ok_reply(const std::string& content) {
  return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

// Only the id and base URL vary between tests. The id selects the authentication header and,
// together with the URL, the reasoning field.
settings::PostProcessProvider provider(const std::string& id, const std::string& base) {
  return {id, id + " label", base, false, "/models", true};
}

// Captures by value, since the handler goes on using status and body after this function has
// returned.
LoopbackServer always(int status, std::string body) {
  return LoopbackServer([=](const SeenRequest&, size_t) { return Reply{status, body}; });
}

TEST(ChatClientTest, PlainRequestShapeAndHeaders) {
  auto server = always(200, ok_reply("Hello there."));
  // The base ends in a slash, yet the path expected below has a single one before "chat", which
  // shows the trimming.
  auto r = request_chat_completion(provider("openai", server.base() + "/v1/"), "sk-test", "gpt-x", "hello there",
                                   false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "Hello there.");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  // Keys keep their documented order.
  EXPECT_EQ(reqs[0].body, R"({"model":"gpt-x","messages":[{"role":"user","content":"hello there"}],"stream":false})");
  auto header = [&](const char* name) {
    auto it = reqs[0].headers.find(name);
    return it == reqs[0].headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(header("x-api-key"), "<none>");
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("X-Title"), "Velto");
  EXPECT_EQ(header("User-Agent"), std::string("Velto/0.1 (+") + kProductWebPage + ")");
  EXPECT_EQ(header("Referer"), kProductWebPage);
}

TEST(ChatClientTest, AuthenticationHeadersPerProvider) {
  auto server = always(200, ok_reply("x"));
  ASSERT_TRUE(request_chat_completion(provider("anthropic", server.base()), "K", "m", "u", false).ok());
  // With an empty key the request is still sent, but carries neither authentication header.
  ASSERT_TRUE(request_chat_completion(provider("custom", server.base()), "", "m", "u", false).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.find("x-api-key")->second, "K");
  EXPECT_EQ(reqs[0].headers.find("anthropic-version")->second, "2023-06-01");
  EXPECT_EQ(reqs[0].headers.count("Authorization"), 0u);
  EXPECT_EQ(reqs[1].headers.count("Authorization"), 0u);
  EXPECT_EQ(reqs[1].headers.count("x-api-key"), 0u);
}

TEST(ChatClientTest, StructuredOutputWithSystemPrompt) {
  auto server = always(200, ok_reply(R"({"transcription":"Fixed."})"));
  nlohmann::json schema = {{"type", "object"}, {"properties", {{"transcription", {{"type", "string"}}}}}};
  auto r = request_chat_completion_with_schema(provider("openai", server.base()), "k", "m", std::string("Be terse."),
                                               "fixd", schema, false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), R"({"transcription":"Fixed."})");
  // Parsed before comparing, so key order does not matter here; the exact text is covered by the
  // plain request test.
  auto body = nlohmann::json::parse(server.requests()[0].body);
  EXPECT_EQ(body["messages"][0], (nlohmann::json{{"role", "system"}, {"content", "Be terse."}}));
  EXPECT_EQ(body["messages"][1], (nlohmann::json{{"role", "user"}, {"content", "fixd"}}));
  EXPECT_EQ(body["response_format"],
            (nlohmann::json{{"type", "json_schema"},
                            {"json_schema", {{"name", "transcription_output"}, {"strict", true}, {"schema", schema}}}}));
}

TEST(ChatClientTest, ReasoningFieldsPerProvider) {
  auto server = always(200, ok_reply("x"));
  struct Case {
    std::string id;
    std::string base;
    bool disable;
    const char* present;  // nullptr: none of the three keys
  };
  // In the third case the DeepSeek host name sits in the path, so the request still reaches the
  // local server while the client's search finds it. Upper case shows that the match ignores case.
  // The last case leaves reasoning alone and expects none of the keys.
  const Case cases[] = {
      {"openai", server.base(), true, "reasoning_effort"},
      {"openrouter", server.base(), true, "reasoning"},
      {"custom", server.base() + "/API.DEEPSEEK.COM/", true, "thinking"},
      {"openai", server.base(), false, nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(request_chat_completion(provider(c.id, c.base), "k", "model-r" + std::to_string(i), "u", c.disable).ok());
    auto body = nlohmann::json::parse(server.requests().back().body);
    // Checks all three keys for each case, so a field meant for another provider fails the test as
    // well as a missing one.
    for (const char* key : {"reasoning_effort", "reasoning", "thinking"})
      EXPECT_EQ(body.contains(key), c.present && std::string(key) == c.present) << c.id << " " << key;
  }
  auto reqs = server.requests();
  // Each case sends exactly one request, because the server accepts everything, so the request
  // index equals the case index.
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["reasoning_effort"], "none");
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["reasoning"], (nlohmann::json{{"effort", "none"}, {"exclude", true}}));
  EXPECT_EQ(nlohmann::json::parse(reqs[2].body)["thinking"], (nlohmann::json{{"type", "disabled"}}));
}

bool has_reasoning(const SeenRequest& r) { return nlohmann::json::parse(r.body).contains("reasoning_effort"); }

TEST(ChatClientTest, RejectedReasoningIsRetriedAndRemembered) {
  // Must exist before the first call in order to see the log line checked further down.
  testing_support::LogCapture logs;
  LoopbackServer server([](const SeenRequest& req, size_t) {
    // Accepts a request only when the field is absent, which forces one rejection followed by one
    // successful retry.
    return has_reasoning(req) ? Reply{400, "unknown field reasoning_effort"} : Reply{200, ok_reply("done")};
  });
  // The double slash is trimmed for the path and for the log line alike, both of which show
  // "/api".
  auto p = provider("openai", server.base() + "/api//");
  auto r = request_chat_completion(p, "k", "mem-model", "u", true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "done");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(has_reasoning(server.requests()[0]));
  EXPECT_FALSE(has_reasoning(server.requests()[1]));
  EXPECT_EQ(server.requests()[0].path, "/api/chat/completions");
  EXPECT_TRUE(logs.contains("Retry without reasoning fields succeeded; '" + server.base() + "/api' (model 'mem-model')"));

  // Same endpoint and model: straight to the request without reasoning fields.
  ASSERT_TRUE(request_chat_completion(p, "k", "mem-model", "u", true).ok());
  // Two requests from the first call plus one now; a forgotten rejection would have made it four.
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_FALSE(has_reasoning(server.requests()[2]));
  // Another model on the same endpoint still tries them.
  ASSERT_TRUE(request_chat_completion(p, "k", "mem-model-2", "u", true).ok());
  // Three so far plus a rejected attempt and its retry make five. Index 3 is that first attempt,
  // still with the field, because the memory is keyed by model too.
  ASSERT_EQ(server.requests().size(), 5u);
  EXPECT_TRUE(has_reasoning(server.requests()[3]));
}

// The server refuses both forms, so the 400 has nothing to do with reasoning and must not be
// stored.
TEST(ChatClientTest, RetryFailingIsNotRemembered) {
  auto server = always(400, "still bad");
  auto p = provider("openai", server.base());
  auto r = request_chat_completion(p, "k", "bad-model", "u", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "API request failed with status 400 Bad Request: still bad");
  EXPECT_EQ(server.requests().size(), 2u);
  (void)request_chat_completion(p, "k", "bad-model", "u", true);
  EXPECT_EQ(server.requests().size(), 4u);  // tried with reasoning again, then retried
}

// Covers the two ways to miss the retry: a 422 when no reasoning field was sent, and a 503 when
// one was. Each server must see exactly one request.
TEST(ChatClientTest, ErrorStatusWithoutReasoningIsNotRetried) {
  auto server = always(422, R"({"error":"nope"})");
  auto r = request_chat_completion(provider("openai", server.base()), "k", "m", "u", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), R"(API request failed with status 422 Unprocessable Entity: {"error":"nope"})");
  EXPECT_EQ(server.requests().size(), 1u);
  auto s503 = always(503, "overloaded");
  auto r2 = request_chat_completion(provider("openai", s503.base()), "k", "m", "u", true);
  EXPECT_EQ(r2.error(), "API request failed with status 503 Service Unavailable: overloaded");
  EXPECT_EQ(s503.requests().size(), 1u);
}

TEST(ChatClientTest, ResponseShapes) {
  struct Case {
    const char* body;
    bool ok;
    std::optional<std::string> content;
  };
  // The first three bodies are valid replies without text: no choices, null content, no content
  // key. The fourth shows that the first choice wins and unknown fields are ignored. The last two
  // lack `choices` or are not JSON, and must give errors.
  const Case cases[] = {
      {R"({"choices": []})", true, std::nullopt},
      {R"({"choices": [{"message": {"content": null}}]})", true, std::nullopt},
      {R"({"choices": [{"message": {}}]})", true, std::nullopt},
      {R"({"choices": [{"message": {"content": "a"}}, {"message": {"content": "b"}}], "extra": 1})", true, "a"},
      {R"({"id": "x"})", false, std::nullopt},
      {R"(not json)", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new server for each case, so the URL expected in the error text carries that server's own
    // port.
    auto server = always(200, c.body);
    auto r = request_chat_completion(provider("openai", server.base()), "k", "m", "u", false);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (c.ok)
      EXPECT_EQ(r.value(), c.content) << c.body;
    else
      EXPECT_EQ(r.error().rfind("Failed to parse API response (kind: decode, url: " + server.base(), 0), 0u) << r.error();
  }
}

TEST(ChatClientTest, ControlCharacterKeyFailsBeforeSending) {
  auto server = always(200, ok_reply("x"));
  // A newline in the key is refused, as is the DEL character below; a tab is accepted. The error
  // wording differs with the header the provider uses.
  auto r = request_chat_completion(provider("openai", server.base()), "sk-\nabc", "m", "u", false);
  EXPECT_EQ(r.error(), "Invalid authorization header value: failed to parse header value");
  auto a = request_chat_completion(provider("anthropic", server.base()), std::string("k\x7f"), "m", "u", false);
  EXPECT_EQ(a.error(), "Invalid API key header value: failed to parse header value");
  // Has to precede the tab case, which does reach the server.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(request_chat_completion(provider("openai", server.base()), "k\twith-tab", "m", "u", false).ok());
}

// A listening socket that never accepts: the connection opens but no answer ever comes.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address leaves the port at 0, so the system picks a free one; getsockname can
    // report it only after the bind.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The kernel completes handshakes for a listening socket by itself, so clients connect
    // although accept is never called.
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ChatClientTest, ProviderThatNeverAnswersTimesOut) {
  SilentServer silent;
  // The limits are short to keep the test quick; the server never answers, so one of them has to
  // end the call.
  Timeouts t{std::chrono::milliseconds(2000), std::chrono::milliseconds(300)};
  auto r = request_chat_completion(provider("openai", silent.base() + "/v1"), "k", "m", "u", false, t);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix; the cause that follows is left open. The kinds
  // listed do not include "connect", since the connection itself succeeds.
  EXPECT_EQ(r.error().rfind("HTTP request failed (kind: request, timeout, url: " + silent.base() + "/v1/chat/completions): caused by: ", 0), 0u)
      << r.error();
}

TEST(ChatClientTest, AsyncCallsOverlap) {
  auto server = always(200, ok_reply("async"));
  auto a = request_chat_completion_async(provider("openai", server.base()), "key-a", "m", "u1", false);
  auto b = request_chat_completion_async(provider("openai", server.base()), "key-b", "m", "u2", false);
  // get() waits for its own call and may be used once per future. The two requests can arrive in
  // either order, so only their number is checked.
  EXPECT_EQ(a.get().value(), "async");
  EXPECT_EQ(b.get().value(), "async");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ChatClientTest, RefusedConnectionIsAConnectError) {
  int port;
  {
    // The inner scope ends the server's life before the request is made, leaving a port on which
    // nothing listens.
    SilentServer s;  // take a free port, then close it
    port = std::stoi(s.base().substr(s.base().rfind(':') + 1));
  }
  auto r = request_chat_completion(provider("openai", "http://127.0.0.1:" + std::to_string(port)), "k", "m", "u", false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("HTTP request failed (kind: connect, request, url: "), std::string::npos) << r.error();
}

TEST(HttpClientTest, DescribeAndRedact) {
  testing_support::LogCapture logs;
  // User info, query and fragment are dropped, while host, port and path stay.
  EXPECT_EQ(redact_url_for_log("https://user:pw@example.com:8443/v1/models?key=secret#frag"),
            "https://example.com:8443/v1/models");
  EXPECT_EQ(redact_url_for_log("not a url"), "<invalid URL>");
  // No kinds gives "unknown", and without causes the message itself ends the text.
  HttpError plain{{}, std::nullopt, "boom", {}};
  EXPECT_EQ(describe_http_error("Ctx", plain), "Ctx (kind: unknown): boom");
  // With causes present the chain replaces the message "t", and the query is cut from the URL. The
  // kinds come out as "request, timeout" although given the other way round.
  HttpError chained{{"timeout", "request"}, "http://a.example/x?token=1", "t", {"outer", "inner"}};
  EXPECT_EQ(describe_http_error("Ctx", chained), "Ctx (kind: request, timeout, url: http://a.example/x): caused by: outer -> inner");
  // describe_http_error also logs the text it returns, which is why the capture holds it without
  // any request being made.
  EXPECT_TRUE(logs.contains("Ctx (kind: unknown): boom"));
}

}  // namespace
}  // namespace velto::llm_client
