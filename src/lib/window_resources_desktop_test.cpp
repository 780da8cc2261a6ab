// Two real windows of the GTK shell on a private X server, each with a page that reaches the back
// end through the bridge script as the application's pages do, under the application's own
// capability, key-value store and resources plugins: the main window keeps a store open with a
// value not yet saved, and the recording overlay's page asks to close that store. The close is
// refused, and the main window's page goes on reading and saving its store.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>
#include <mutex>
#include <thread>

#include "config/capability.h"
#include "platform/shell/page_bridge.h"
#include "platform/shell/plugins/plugins.h"
#include "platform/shell/shell.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using namespace std::chrono_literals;

// A page that runs what the test evaluates in it and hands each outcome back through an
// application command its window may call (get_app_settings, whose answer it ignores).
const char* const kPage = R"(<!doctype html><html><body><script>
window.report = (what, ok, value) =>
  window.__VELTO_IPC__.invoke("get_app_settings", { report: { what, ok, value } });
window.attempt = (what, cmd, args) =>
  window.__VELTO_IPC__.invoke(cmd, args).then((v) => report(what, true, v), (e) => report(what, false, e));
report("loaded", true, null);
</script></body></html>)";

class WindowResourcesDesktop : public x11_testing::X11Suite {};

TEST_F(WindowResourcesDesktop, APageClosesOnlyTheResourcesOfItsOwnWindow) {
  testing_support::TempDir home;
  setenv("DISPLAY", display().c_str(), 1);
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const fs::path data = home.path() / "app-data";
  fs::create_directories(data);

  shell::GtkShellOptions options;
  options.serve = [](const std::string&) { return shell::GtkShellOptions::Served{kPage, "text/html"}; };
  options.bridge_script = [](const std::string& label) {
    return shell::bridge_script(label, {"x86_64", "6.1", "en-US"});
  };
  auto opened = shell::open_gtk_shell(std::move(options));
  ASSERT_TRUE(opened.ok()) << opened.error();
  shell::Shell& gtk = *opened.value();

  const config::Capability capability = config::Capability::application();
  std::mutex mu;
  std::vector<std::string> reports;  // guarded by mu: "<window> <what> <ok> <value>"
  shell::PageBridge bridge(
      gtk,
      [&](const std::string& label, bool local, const std::string& key) { return capability.check(label, local, key); },
      [&](shell::AppCall call) {
        if (call.args.contains("report")) {
          const Json& r = call.args["report"];
          std::lock_guard lock(mu);
          reports.push_back(call.label + " " + r.value("what", "") + " " + (r.value("ok", false) ? "ok " : "refused ") +
                            r.value("value", Json()).dump());
        }
        call.answer(true, Json());
      },
      [&](const std::string& label, const std::string& event) { return capability.check_event(label, event); });
  auto store = shell::plugins::make_store_plugin(data);
  ASSERT_TRUE(bridge.add_plugin(shell::plugins::as_plugin(store)).ok());
  ASSERT_TRUE(bridge.add_plugin(shell::plugins::make_resources_plugin(store)).ok());

  auto reported = [&](const std::string& start) -> std::optional<std::string> {
    std::lock_guard lock(mu);
    for (const auto& r : reports)
      if (r.rfind(start, 0) == 0) return r;
    return std::nullopt;
  };
  auto on_main = [&](std::function<void()> work) {
    std::promise<void> done;
    gtk.run_on_main([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  };
  auto in_page = [&](const std::string& label, const std::string& script, const std::string& what) {
    on_main([&] { gtk.evaluate_script(label, script); });
    return testing_support::eventually([&] { return reported(label + " " + what + " ").has_value(); }, 60s);
  };

  std::optional<std::string> main_close, overlay_close, get_after, saved;
  std::thread steps;
  shell::ShellEvents events;
  events.page_message = [&](const std::string& label, bool local, const std::string& message) {
    bridge.on_page_message(label, local, message);
  };
  events.ready = [&] {
    steps = std::thread([&] {
      on_main([&] {
        for (const char* label : {"main", "recording_overlay"}) {
          shell::WindowSpec spec;
          spec.label = label;
          spec.page = "index.html";
          spec.width = 320;
          spec.height = 200;
          (void)gtk.create_window(spec);
          (void)gtk.show(label);
        }
      });
      if (!testing_support::eventually(
              [&] { return reported("main loaded").has_value() && reported("recording_overlay loaded").has_value(); },
              60s))
        return gtk.exit(1);
      // The main window's page opens its store and changes it without saving.
      if (!in_page("main",
                   "window.__VELTO_IPC__.invoke('plugin:store|load', {path: 'prefs.json'}).then((rid) => {"
                   "  window.rid = rid;"
                   "  return window.__VELTO_IPC__.invoke('plugin:store|set', {rid, key: 'unsaved', value: 'typed'});"
                   "}).then(() => report('set', true, window.rid), (e) => report('set', false, e));",
                   "set"))
        return gtk.exit(1);
      const std::string set = *reported("main set ");
      const std::string rid = set.substr(set.rfind(' ') + 1);
      // The overlay's page asks to close it.
      in_page("recording_overlay", "attempt('close', 'plugin:resources|close', {rid: " + rid + "});", "close");
      overlay_close = reported("recording_overlay close ");
      in_page("main", "attempt('get', 'plugin:store|get', {rid: window.rid, key: 'unsaved'});", "get");
      get_after = reported("main get ");
      in_page("main", "attempt('save', 'plugin:store|save', {rid: window.rid});", "save");
      saved = reported("main save ");
      in_page("main", "attempt('close', 'plugin:resources|close', {rid: window.rid});", "close");
      main_close = reported("main close ");
      gtk.exit(0);
    });
  };
  const int status = gtk.run(std::move(events));
  if (steps.joinable()) steps.join();
  ASSERT_EQ(status, 0) << ::testing::PrintToString(reports);
  EXPECT_EQ(overlay_close, "recording_overlay close refused \"unknown resource id\"");
  EXPECT_EQ(get_after, "main get ok [\"typed\",true]");
  EXPECT_EQ(saved, "main save ok null");
  EXPECT_EQ(Json::parse(testing_support::read_file(data / "prefs.json")), Json({{"unsaved", "typed"}}));
  EXPECT_EQ(main_close, "main close ok null");
}

}  // namespace
}  // namespace velto
