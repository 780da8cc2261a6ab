/*
 * Drives the page bridge from both ends without a browser: JSON messages go in as a page would
 * post them, and the scripts the bridge asks the headless shell to run are decoded back into
 * callback numbers and values. A shared rig joins the shell, a capability check, an echo plugin
 * and an application handler that keeps its calls, so a case can look at what ran as well as what
 * was answered. The cases move from plain commands and refusals to events, then to pages that load
 * late or reload, and end with channels and the injected script. The shell's scripts accumulate
 * within one rig, so expected lists and counts cover everything since the rig was made.
 */
#include "platform/shell/page_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/shell/headless_shell.h"

namespace velto::shell {
namespace {

// The page's side: what the bridge asked the page to run, decoded back into (callback, value).
struct Delivered {
  uint64_t callback;
  Json value;
};
// Reads without consuming: each call decodes the whole list for the window again, oldest first, so
// back() is the latest delivery and repeated calls see a growing list.
std::vector<Delivered> delivered(const HeadlessShell& shell, const std::string& label) {
  std::vector<Delivered> out;
  const std::string prefix = "window.__VELTO_IPC__ && window.__VELTO_IPC__.__deliver(";
  for (const auto& s : shell.scripts(label)) {
    EXPECT_EQ(s.rfind(prefix, 0), 0u) << s;
    const std::string rest = s.substr(prefix.size());
    // The callback number holds no comma, so the first ", " is the separator even when the JSON
    // value contains more of them.
    const auto comma = rest.find(", ");
    // The length leaves out the two characters that close the call. For "11, true);" the comma is
    // at 2 and the size is 10, so the value starts at 4 and runs for 10 - 2 - 4 = 4 characters:
    // "true".
    out.push_back({std::stoull(rest.substr(0, comma)), Json::parse(rest.substr(comma + 2, rest.size() - comma - 4))});
  }
  return out;
}

// Builds the message a page posts. Cases that check answers pass their own numbers; the others use
// 1 and 2, which must stay distinct from the handler numbers used for listeners, because answers
// and events arrive in the same script list.
std::string call(const std::string& cmd, const Json& args, uint64_t ok = 1, uint64_t err = 2) {
  return Json{{"cmd", cmd}, {"args", args}, {"callback", ok}, {"error", err}}.dump();
}

class EchoPlugin final : public Plugin {
 public:
  std::string name() const override { return "echo"; }
  // Answers before returning, exactly once on either path, so a case can read the result right
  // after posting. The resolved value repeats the label and arguments to show what the bridge
  // passed on.
  void invoke(const PluginCall& call) override {
    if (call.command == "fail") return call.reject("echo failed");
    call.resolve(Json{{"label", call.label}, {"args", call.args}});
  }
};

// The member order matters: the bridge refers to the shell and its handler writes to app_calls, so
// both are declared first and outlive it on destruction.
struct Rig {
  HeadlessShell shell;
  std::vector<AppCall> app_calls;
  PageBridge bridge{shell,
                    [](const std::string& label, bool local, const std::string& key) -> Status {
                      // Locality is tested before the label, so even the main window is refused
                      // when its page is not local.
                      if (!local) return make_error("not local");
                      // The widget may use one application command and keys that start with
                      // "plugin:event"; rfind with position 0 is a prefix test.
                      // "plugin:echo|hello" fails both conditions and is refused, while the main
                      // window passes with any key.
                      if (label == "widget" && key != "get_app_settings" && key.rfind("plugin:event", 0) != 0)
                        return make_error(key + " not allowed on window \"widget\"");
                      return {};
                    },
                    [this](AppCall c) {
                      // The call is copied into the list before it is answered, so a case can
                      // still inspect it afterwards.
                      app_calls.push_back(c);
                      c.answer(true, Json{{"theme", "dark"}, {"app_language", "en"}});
                    }};
  // Neither window is announced through page_loading, so both count as already listening and
  // events reach them at once unless a case says otherwise.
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
  // 11 is the success number; 12 would mean the call was rejected.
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
    // A fresh rig per case keeps the script list down to that case's single answer.
    Rig r;
    r.bridge.on_page_message(c.label, c.local, call(c.cmd, Json::object(), 5, 6));
    EXPECT_TRUE(r.app_calls.empty()) << c.cmd;
    auto d = delivered(r.shell, c.label);
    ASSERT_EQ(d.size(), 1u) << c.cmd;
    // The refusal comes through the error number, with its text as a plain JSON string, and the
    // empty app_calls shows that the handler was not reached.
    EXPECT_EQ(d[0].callback, 6u) << c.cmd;
    EXPECT_TRUE(d[0].value.is_string()) << c.cmd;
  }
}

TEST(PageBridge, PluginsAnswerAndUnknownOnesReject) {
  Rig r;
  r.bridge.on_page_message("main", true, call("plugin:echo|hello", {{"x", 1}}, 3, 4));
  r.bridge.on_page_message("main", true, call("plugin:echo|fail", Json::object(), 5, 6));
  r.bridge.on_page_message("main", true, call("plugin:nope|x", Json::object(), 7, 8));
  // A plugin is promised an object as its arguments, so an array is rejected by the bridge on the
  // error number, 10.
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
  // The rig has already registered a plugin named "echo", so a second one is refused.
  EXPECT_FALSE(r.bridge.add_plugin(std::make_shared<EchoPlugin>()).ok());
}

// These messages get no answer at all, not even a rejection: the last one has a usable error
// number, but its negative callback makes the whole message malformed.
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
  // Listens as a page does and returns the listener id, which the bridge sends as the answer to
  // callback 90. The handler number is separate: it is the callback that later receives the
  // events.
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

  // Counts all deliveries to one handler since the rig was made, so each expectation below is a
  // running total.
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
  // The id in the record is the listener's own, the same number its listen call was answered with.
  EXPECT_EQ(record["id"], own_widget);
  EXPECT_EQ(record["payload"], 7);
  // A page cannot stop another page's listener; its own stops.
  r.bridge.on_page_message("widget", true, call("plugin:event|unlisten", {{"event", "show-overlay"}, {"eventId", any_main}}));
  r.bridge.on_page_message("main", true, call("plugin:event|unlisten", {{"event", "show-overlay"}, {"eventId", any_main}}));
  r.bridge.emit("show-overlay", nlohmann::json(1));
  // Main's total stays at 3 because its listener is gone, while the widget's goes from 2 to 3.
  EXPECT_EQ(count("main", 100), 3);
  EXPECT_EQ(count("widget", 200), 3);
}

// A window's page that loads late (a dictation started at once after the start): what was sent
// while it loaded reaches its listeners once it says it listens, in the order it was sent, and
// only what its listeners would have heard; the other pages and the back end hear it at once.
TEST(PageBridge, APageThatLoadsLateHearsWhatWasSentWhileItLoaded) {
  Rig r;
  auto listen = [&](const std::string& label, const std::string& event, Json target, uint64_t handler) {
    r.bridge.on_page_message(label, true,
                             call("plugin:event|listen", {{"event", event}, {"target", target}, {"handler", handler}}));
  };
  // Keeps only event records. The answers to listen and ready calls share the script list, but
  // they are not objects with an "event" member.
  auto heard = [&](const std::string& label) {
    std::vector<std::string> out;  // "<handler> <event> <payload>" of each event record
    for (const auto& d : delivered(r.shell, label))
      if (d.value.is_object() && d.value.contains("event"))
        out.push_back(std::to_string(d.callback) + " " + d.value["event"].get<std::string>() + " " +
                      d.value["payload"].dump());
    return out;
  };
  listen("main", "show-overlay", {{"kind", "Any"}}, 100);
  std::vector<Json> back_end;
  r.bridge.listen("show-overlay", [&](const Json& p) { back_end.push_back(p); });

  r.bridge.page_loading("widget");  // the shell made the window and asks for its page
  r.bridge.emit("show-overlay", nlohmann::json("recording"));
  r.bridge.emit_to("widget", "recording-ready", Json());
  // For another window: the widget's own-window listener does not hear it.
  r.bridge.emit_to("main", "recording-ready", Json(1));
  r.bridge.emit_to("widget", "mic-level", Json(0.5));
  // The main page is not loading, so it hears the first event at once; it has no listener for the
  // other two names.
  EXPECT_EQ(heard("main"), std::vector<std::string>{"100 show-overlay \"recording\""});
  EXPECT_EQ(back_end, std::vector<Json>{Json("recording")});

  // The page subscribes; nothing reaches it until it says it listens.
  listen("widget", "show-overlay", {{"kind", "Any"}}, 200);
  listen("widget", "recording-ready", {{"kind", "Window"}, {"label", "widget"}}, 201);
  listen("widget", "mic-level", {{"kind", "Window"}, {"label", "widget"}}, 202);
  r.bridge.emit("show-overlay", nlohmann::json("transcribing"));  // sent after it subscribed, before it is ready
  EXPECT_TRUE(heard("widget").empty());
  r.bridge.on_page_message("widget", true, call("plugin:event|ready", Json::object(), 50, 51));
  // The order is that of sending, across event names, not that in which the listeners were added.
  // Events sent before a listener existed are included, and the one addressed to main is missing
  // because handler 201 accepts only the widget's window.
  const std::vector<std::string> waited = {"200 show-overlay \"recording\"", "201 recording-ready null",
                                           "202 mic-level 0.5", "200 show-overlay \"transcribing\""};
  EXPECT_EQ(heard("widget"), waited);
  const auto answers = delivered(r.shell, "widget");
  // The answer to ready is the last script, so a page that sees it already has everything that
  // waited.
  EXPECT_EQ(answers.back().callback, 50u) << "the page's ready is answered once what waited is delivered";

  // From now on events reach it as they come; saying it again changes nothing.
  r.bridge.emit("hide-overlay", Json());
  listen("widget", "hide-overlay", {{"kind", "Any"}}, 203);
  r.bridge.emit("hide-overlay", Json());
  // With nothing waiting, a repeated ready delivers no event again and is simply answered on 52.
  r.bridge.on_page_message("widget", true, call("plugin:event|ready", Json::object(), 52, 53));
  auto now = waited;
  now.push_back("203 hide-overlay null");
  EXPECT_EQ(heard("widget"), now);
  EXPECT_EQ(delivered(r.shell, "widget").back().callback, 52u);
}

// A page that reloads starts again: the listeners of the page before are gone (their callbacks
// died with it), and what is sent until the new page listens waits for it.
TEST(PageBridge, AReloadedPageDropsTheOldListenersAndWaitsAgain) {
  Rig r;
  auto listen = [&](uint64_t handler) {
    r.bridge.on_page_message(
        "widget", true,
        call("plugin:event|listen", {{"event", "x"}, {"target", {{"kind", "Any"}}}, {"handler", handler}}));
  };
  auto heard = [&] {
    std::vector<std::pair<uint64_t, Json>> out;  // (handler, payload)
    for (const auto& d : delivered(r.shell, "widget"))
      if (d.value.is_object() && d.value.contains("event")) out.emplace_back(d.callback, d.value["payload"]);
    return out;
  };
  using Heard = std::vector<std::pair<uint64_t, Json>>;
  r.bridge.page_loading("widget");
  listen(7);
  r.bridge.on_page_message("widget", true, call("plugin:event|ready", Json::object()));
  r.bridge.emit("x", nlohmann::json(1));
  EXPECT_EQ(heard(), (Heard{{7, 1}}));
  EXPECT_EQ(r.bridge.page_listener_count("x"), 1u);

  r.bridge.page_loading("widget");  // a new document
  // The count drops as soon as loading is announced, before the new page has posted anything.
  EXPECT_EQ(r.bridge.page_listener_count("x"), 0u);
  r.bridge.emit("x", nlohmann::json(2));
  r.bridge.page_loading("widget");  // announced twice (made, then committed): what waits stays
  listen(8);
  r.bridge.on_page_message("widget", true, call("plugin:event|ready", Json::object()));
  // Event 1 is still in the accumulated list from the first page. Event 2 reaches only handler 8,
  // since handler 7 was dropped on reload, and it arrives once although loading was announced
  // twice.
  EXPECT_EQ(heard(), (Heard{{7, 1}, {8, 2}}));
}

// Events sent from another thread while the page says it listens arrive in their order, none
// lost and none twice; a page that never says so keeps only the newest kMaxHeld.
TEST(PageBridge, WhatWaitsKeepsItsOrderAndItsBound) {
  {
    Rig r;
    r.bridge.page_loading("widget");
    r.bridge.on_page_message(
        "widget", true, call("plugin:event|listen", {{"event", "n"}, {"target", {{"kind", "Any"}}}, {"handler", 9}}));
    constexpr int kEvents = 2000;
    // Lets the main thread wait until at least 1000 events have been sent while the page was
    // loading, so ready has a backlog to deliver while the sender may still be running.
    std::atomic<int> sent{0};
    std::thread sender([&] {
      for (int i = 0; i < kEvents; ++i) {
        r.bridge.emit("n", nlohmann::json(i));
        sent.store(i + 1);
      }
    });
    while (sent.load() < kEvents / 2) std::this_thread::yield();
    r.bridge.on_page_message("widget", true, call("plugin:event|ready", Json::object(), 60, 61));
    // Joining before decoding ensures that every event has been sent. The 2000 events are below
    // kMaxHeld, so none may be dropped.
    sender.join();
    std::vector<int> got;
    for (const auto& d : delivered(r.shell, "widget"))
      if (d.callback == 9) got.push_back(d.value["payload"].get<int>());
    // Stops here on a wrong count, because the loop below indexes got up to kEvents.
    ASSERT_EQ(got.size(), size_t(kEvents));
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(got[size_t(i)], i);
  }
  {
    Rig r;
    r.bridge.page_loading("widget");
    const int over = 10;
    // Sends 4096 + 10 = 4106 events, numbered 0 to 4105, before any listener exists; they wait for
    // the page all the same.
    for (int i = 0; i < int(PageBridge::kMaxHeld) + over; ++i) r.bridge.emit("n", nlohmann::json(i));
    r.bridge.on_page_message(
        "widget", true, call("plugin:event|listen", {{"event", "n"}, {"target", {{"kind", "Any"}}}, {"handler", 9}}));
    r.bridge.on_page_message("widget", true, call("plugin:event|ready", Json::object()));
    std::vector<int> got;
    for (const auto& d : delivered(r.shell, "widget"))
      if (d.callback == 9) got.push_back(d.value["payload"].get<int>());
    ASSERT_EQ(got.size(), PageBridge::kMaxHeld);
    // The ten oldest, 0 to 9, made room for the newest, so what is left runs from 10 to 4105.
    EXPECT_EQ(got.front(), over);
    EXPECT_EQ(got.back(), int(PageBridge::kMaxHeld) + over - 1);
  }
}

TEST(PageBridge, ChannelsNumberTheirMessagesAndEnd) {
  Rig r;
  // The part after the prefix must be a number, and the argument must be a string; otherwise the
  // result is a null pointer.
  EXPECT_FALSE(r.bridge.open_channel("main", Json("__CHANNEL__:x")));
  EXPECT_FALSE(r.bridge.open_channel("main", Json(5)));
  auto channel = r.bridge.open_channel("main", Json("__CHANNEL__:42"));
  ASSERT_TRUE(channel);
  channel->send(Json("a"));
  channel->send(Json{{"progress", 50}});
  channel->close();
  // A send after close is dropped, which leaves three deliveries in all.
  channel->send(Json("late"));
  auto d = delivered(r.shell, "main");
  ASSERT_EQ(d.size(), 3u);
  for (const auto& x : d) EXPECT_EQ(x.callback, 42u);
  EXPECT_EQ(d[0].value.dump(), R"({"index":0,"message":"a"})");
  EXPECT_EQ(d[1].value.dump(), R"({"index":1,"message":{"progress":50}})");
  // The end record takes the next index after the messages, 2 here, so the page can put it in
  // sequence with them.
  EXPECT_EQ(d[2].value.dump(), R"({"index":2,"end":true})");
}

TEST(PageBridge, BridgeScriptCarriesLabelAndOs) {
  const std::string s = bridge_script("notetaker_widget", {"x86_64", "6.1.0", std::nullopt});
  EXPECT_NE(s.find(R"("label":"notetaker_widget")"), std::string::npos);
  // The expected platform name ties this case to a Linux build.
  EXPECT_NE(s.find(R"("platform":"linux")"), std::string::npos);
  EXPECT_NE(s.find(R"("locale":null)"), std::string::npos);
  // The placeholder for the facts must be gone from the finished script.
  EXPECT_EQ(s.find("__FACTS__"), std::string::npos);
  // Bytes travel as base64 under a marker member. "hi" is 0x68 0x69, which splits into the six-bit
  // groups 26, 6 and 36, giving "aGk" and one "=" of padding.
  EXPECT_EQ(bytes_value("hi").dump(), R"({"__velto_bytes__":"aGk="})");
}

}  // namespace
}  // namespace velto::shell
