#include "platform/shell/page_bridge.h"

#include <gtest/gtest.h>

#include "platform/shell/headless_shell.h"

namespace velto::shell {
namespace {

// The page's side: what the bridge asked the page to run, decoded back into (callback, value).
struct Delivered {
  uint64_t callback;
  Json value;
};
std::vector<Delivered> delivered(const HeadlessShell& shell, const std::string& label) {
  std::vector<Delivered> out;
  const std::string prefix = "window.__VELTO_IPC__ && window.__VELTO_IPC__.__deliver(";
  for (const auto& s : shell.scripts(label)) {
    EXPECT_EQ(s.rfind(prefix, 0), 0u) << s;
    const std::string rest = s.substr(prefix.size());
    const auto comma = rest.find(", ");
    out.push_back({std::stoull(rest.substr(0, comma)), Json::parse(rest.substr(comma + 2, rest.size() - comma - 4))});
  }
  return out;
}

std::string call(const std::string& cmd, const Json& args, uint64_t ok = 1, uint64_t err = 2) {
  return Json{{"cmd", cmd}, {"args", args}, {"callback", ok}, {"error", err}}.dump();
}

class EchoPlugin final : public Plugin {
 public:
  std::string name() const override { return "echo"; }
  void invoke(const PluginCall& call) override {
    if (call.command == "fail") return call.reject("echo failed");
    call.resolve(Json{{"label", call.label}, {"args", call.args}});
  }
};

struct Rig {
  HeadlessShell shell;
  std::vector<AppCall> app_calls;
  PageBridge bridge{shell,
                    [](const std::string& label, bool local, const std::string& key) -> Status {
                      if (!local) return make_error("not local");
                      if (label == "widget" && key != "get_app_settings" && key.rfind("plugin:event", 0) != 0)
                        return make_error(key + " not allowed on window \"widget\"");
                      return {};
                    },
                    [this](AppCall c) {
                      app_calls.push_back(c);
                      c.answer(true, Json{{"theme", "dark"}, {"app_language", "en"}});
                    }};
  Rig() {
    for (const char* l : {"main", "widget"}) EXPECT_TRUE(shell.create_window({.label = l, .page = "/"}).ok());
    EXPECT_TRUE(bridge.add_plugin(std::make_shared<EchoPlugin>()).ok());
  }
};

TEST(PageBridge, ApplicationCommandsReachTheHandlerAndAnswerTheCallback) {
  Rig r;
  r.bridge.on_page_message("main", true, call("get_app_settings", Json::object(), 11, 12));
  ASSERT_EQ(r.app_calls.size(), 1u);
  EXPECT_EQ(r.app_calls[0].command, "get_app_settings");
  EXPECT_EQ(r.app_calls[0].label, "main");
  auto d = delivered(r.shell, "main");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].callback, 11u);
  // The encoder's member order survives the trip.
  EXPECT_EQ(d[0].value.dump(), R"({"theme":"dark","app_language":"en"})");
}

TEST(PageBridge, RefusalsRejectBeforeAnythingRuns) {
  struct Case {
    std::string label;
    bool local;
    std::string cmd;
  } cases[] = {
      {"widget", true, "change_external_script_path_setting"},
      {"widget", true, "plugin:echo|hello"},
      {"main", false, "get_app_settings"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.bridge.on_page_message(c.label, c.local, call(c.cmd, Json::object(), 5, 6));
    EXPECT_TRUE(r.app_calls.empty()) << c.cmd;
    auto d = delivered(r.shell, c.label);
    ASSERT_EQ(d.size(), 1u) << c.cmd;
    EXPECT_EQ(d[0].callback, 6u) << c.cmd;
    EXPECT_TRUE(d[0].value.is_string()) << c.cmd;
  }
}

TEST(PageBridge, PluginsAnswerAndUnknownOnesReject) {
  Rig r;
  r.bridge.on_page_message("main", true, call("plugin:echo|hello", {{"x", 1}}, 3, 4));
  r.bridge.on_page_message("main", true, call("plugin:echo|fail", Json::object(), 5, 6));
  r.bridge.on_page_message("main", true, call("plugin:nope|x", Json::object(), 7, 8));
  r.bridge.on_page_message("main", true, call("plugin:echo|hello", Json::array(), 9, 10));
  auto d = delivered(r.shell, "main");
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].callback, 3u);
  EXPECT_EQ(d[0].value["label"], "main");
  EXPECT_EQ(d[0].value["args"]["x"], 1);
  EXPECT_EQ(d[1].callback, 6u);
  EXPECT_EQ(d[1].value, "echo failed");
  EXPECT_EQ(d[2].callback, 8u);
  EXPECT_EQ(d[2].value, "plugin nope not found");
  EXPECT_EQ(d[3].callback, 10u);
  EXPECT_FALSE(r.bridge.add_plugin(std::make_shared<EchoPlugin>()).ok());
}

TEST(PageBridge, MalformedMessagesAreDropped) {
  Rig r;
  for (const char* m : {"", "not json", "[]", R"({"cmd":1})", R"({"cmd":"get_app_settings"})",
                        R"({"cmd":"x","callback":-1,"error":2})"})
    r.bridge.on_page_message("main", true, m);
  EXPECT_TRUE(r.app_calls.empty());
  EXPECT_TRUE(r.shell.scripts("main").empty());
}

TEST(PageBridge, EventsReachListenersByTarget) {
  Rig r;
  auto listen = [&](const std::string& label, const std::string& event, Json target, uint64_t handler) {
    r.bridge.on_page_message(label, true, call("plugin:event|listen", {{"event", event}, {"target", target}, {"handler", handler}}, 90, 91));
    auto d = delivered(r.shell, label);
    EXPECT_EQ(d.back().callback, 90u) << d.back().value.dump();
    return d.back().value.get<uint64_t>();
  };
  const uint64_t any_main = listen("main", "show-overlay", {{"kind", "Any"}}, 100);
  const uint64_t own_widget = listen("widget", "show-overlay", {{"kind", "Window"}, {"label", "widget"}}, 200);
  std::vector<Json> back_end;
  r.bridge.listen("show-overlay", [&](const Json& p) { back_end.push_back(p); });

  auto count = [&](const std::string& label, uint64_t handler) {
    int n = 0;
    for (const auto& d : delivered(r.shell, label))
      if (d.callback == handler) ++n;
    return n;
  };
  r.bridge.emit("show-overlay", nlohmann::json("recording"));  // to everyone
  EXPECT_EQ(count("main", 100), 1);
  EXPECT_EQ(count("widget", 200), 1);
  EXPECT_EQ(back_end.size(), 1u);
  r.bridge.emit_to("main", "show-overlay", Json("x"));  // the widget's own-window listener does not hear it
  EXPECT_EQ(count("main", 100), 2);
  EXPECT_EQ(count("widget", 200), 1);
  r.bridge.on_page_message("main", true,
                           call("plugin:event|emit_to", {{"target", {{"kind", "AnyLabel"}, {"label", "widget"}}},
                                                         {"event", "show-overlay"}, {"payload", 7}}));
  EXPECT_EQ(count("widget", 200), 2);
  EXPECT_EQ(count("main", 100), 3);  // a listener for any target hears what goes to the widget too
  // The record a listener gets.
  auto last = delivered(r.shell, "widget");
  const Json record = last.back().value;
  EXPECT_EQ(record["event"], "show-overlay");
  EXPECT_EQ(record["id"], own_widget);
  EXPECT_EQ(record["payload"], 7);
  // A page cannot stop another page's listener; its own stops.
  r.bridge.on_page_message("widget", true, call("plugin:event|unlisten", {{"event", "show-overlay"}, {"eventId", any_main}}));
  r.bridge.on_page_message("main", true, call("plugin:event|unlisten", {{"event", "show-overlay"}, {"eventId", any_main}}));
  r.bridge.emit("show-overlay", nlohmann::json(1));
  EXPECT_EQ(count("main", 100), 3);
  EXPECT_EQ(count("widget", 200), 3);
}

TEST(PageBridge, ChannelsNumberTheirMessagesAndEnd) {
  Rig r;
  EXPECT_FALSE(r.bridge.open_channel("main", Json("__CHANNEL__:x")));
  EXPECT_FALSE(r.bridge.open_channel("main", Json(5)));
  auto channel = r.bridge.open_channel("main", Json("__CHANNEL__:42"));
  ASSERT_TRUE(channel);
  channel->send(Json("a"));
  channel->send(Json{{"progress", 50}});
  channel->close();
  channel->send(Json("late"));
  auto d = delivered(r.shell, "main");
  ASSERT_EQ(d.size(), 3u);
  for (const auto& x : d) EXPECT_EQ(x.callback, 42u);
  EXPECT_EQ(d[0].value.dump(), R"({"index":0,"message":"a"})");
  EXPECT_EQ(d[1].value.dump(), R"({"index":1,"message":{"progress":50}})");
  EXPECT_EQ(d[2].value.dump(), R"({"index":2,"end":true})");
}

TEST(PageBridge, BridgeScriptCarriesLabelAndOs) {
  const std::string s = bridge_script("notetaker_widget", {"x86_64", "6.1.0", std::nullopt});
  EXPECT_NE(s.find(R"("label":"notetaker_widget")"), std::string::npos);
  EXPECT_NE(s.find(R"("platform":"linux")"), std::string::npos);
  EXPECT_NE(s.find(R"("locale":null)"), std::string::npos);
  EXPECT_EQ(s.find("__FACTS__"), std::string::npos);
  EXPECT_EQ(bytes_value("hi").dump(), R"({"__velto_bytes__":"aGk="})");
}

}  // namespace
}  // namespace velto::shell
