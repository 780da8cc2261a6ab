/*
 * Drives the shell's plugins the way a page would, sending a command and JSON arguments through
 * `invoke` and checking the one answer that comes back. The updater tests run against a real HTTP
 * server whose manifest and package are members of the `Feed` fixture, so a test publishes a
 * release first and then asks a fresh updater about it. The other tests use temporary folders, a
 * headless shell or plain lambdas as doubles. Refusals are checked along with their side effects:
 * no file written, no window call recorded, no store lost.
 */
#include "platform/shell/plugins/plugins.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>

#include "platform/shell/headless_shell.h"
#include "platform/shell/plugins/minisign.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto::shell::plugins {
namespace {

namespace fs = std::filesystem;

// Calls a plugin and waits for its one answer.
std::pair<bool, Json> invoke(Plugin& p, const std::string& label, const std::string& command, Json args) {
  // The promise lets the answer come from this thread or another one. It takes a single value: a
  // second answer would make `set_value` throw `std::future_error`.
  std::promise<std::pair<bool, Json>> done;
  auto result = done.get_future();
  p.invoke(PluginCall{label, command, std::move(args), [&](bool ok, Json v) { done.set_value({ok, std::move(v)}); }});
  // A plugin that never answers becomes a failed call after 30 seconds instead of hanging the
  // whole test run.
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "no answer"};
  return result.get();
}

// Takes the base64 text out of the object `bytes_value` builds, so the tests encode keys and
// signatures with the shell's own encoder.
std::string b64(const std::string& s) {
  auto v = bytes_value(s);
  return v["__velto_bytes__"].get<std::string>();
}

// A release feed on a loopback port, signed with keys made by the minisign program itself.
class Feed : public ::testing::Test {
 protected:
  // The order matters: the keys and the package file must exist before `sign` runs, and the port
  // must be bound before `publish` writes it into the download URL.
  void SetUp() override {
    if (!fs::exists("/usr/bin/minisign")) GTEST_SKIP() << "minisign is not installed";
    key("good");
    key("other");
    testing_support::write_file(dir_.path() / "velto.tar.gz", "the new release");
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // Both handlers read the members when a request arrives, so a test can change the manifest or
    // the package between calls without restarting the server.
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest_, "application/json");
    });
    server_.Get("/velto.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_, "application/octet-stream");
    });
    // `listen_after_bind` blocks until the server is stopped, so it needs a thread of its own; the
    // loop below holds the test back until requests can be served.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Also runs when `SetUp` skipped, in which case no thread was started and there is nothing to
  // join. Otherwise `stop` must come first, since it is what makes the thread's function return.
  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void key(const std::string& name) {
    // `-W` makes a key without a password, so minisign does not stop to prompt for one; `-f` lets
    // it overwrite existing key files.
    auto r = testing_support::run_process({"/usr/bin/minisign", "-G", "-W", "-f", "-p",
                                           (dir_.path() / (name + ".pub")).string(), "-s",
                                           (dir_.path() / (name + ".key")).string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The signature file of `file` made with key `name` (pre-hashed unless legacy).
  std::string sign(const std::string& name, const fs::path& file, bool legacy = false) {
    std::vector<std::string> argv = {"/usr/bin/minisign", "-S", "-s", (dir_.path() / (name + ".key")).string(), "-m",
                                     file.string(), "-x", (dir_.path() / "sig").string()};
    if (legacy) argv.push_back("-l");
    auto r = testing_support::run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Each signature goes to the same path, so its text is returned before another call replaces
    // it.
    return testing_support::read_file(dir_.path() / "sig");
  }
  // Needs `port_` to be set. The platform key equals the default `target` in `UpdaterOptions`,
  // which `updater` leaves unchanged, and the signature travels as base64 of the whole signature
  // file.
  void publish(const std::string& version, const std::string& signature) {
    manifest_ = Json{{"version", version},
                     {"notes", "Fixes"},
                     {"pub_date", "2026-12-01T00:00:00Z"},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", "http://127.0.0.1:" + std::to_string(port_) + "/velto.tar.gz"},
                         {"signature", b64(signature)}}}}}}
                    .dump();
  }
  // An empty `key_name` builds an updater with no public key.
  std::shared_ptr<Plugin> updater(const std::string& key_name) {
    UpdaterOptions o;
    o.current_version = "0.1.6";
    o.endpoints = {"http://127.0.0.1:" + std::to_string(port_) + "/latest.json"};
    o.pubkey = key_name.empty() ? "" : b64(testing_support::read_file(dir_.path() / (key_name + ".pub")));
    o.fetch = [](const std::string& url) -> Result<std::string> {
      const auto slash = url.find('/', 7);
      httplib::Client client(url.substr(0, slash));
      auto res = client.Get(url.substr(slash));
      if (!res || res->status != 200) return make_error("fetch failed");
      return res->body;
    };
    return make_updater_plugin(std::move(o));
  }

  testing_support::TempDir dir_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string manifest_;
  std::string package_ = "the new release";
};

// With 0.1.6 installed, an equal or older version is still a successful check, but its value is
// null. A pre-release of a later version, 0.1.7-beta, counts as newer.
TEST_F(Feed, CheckOffersOnlyANewerRelease) {
  const std::string sig = sign("good", dir_.path() / "velto.tar.gz");
  struct Case {
    const char* version;
    bool offered;
  } cases[] = {{"0.1.7", true}, {"0.2.0", true}, {"0.1.6", false}, {"0.1.5", false}, {"0.1.7-beta", true}};
  for (const auto& c : cases) {
    publish(c.version, sig);
    auto [ok, value] = invoke(*updater("good"), "notetaker_widget", "check", Json::object());
    ASSERT_TRUE(ok) << value.dump();
    EXPECT_EQ(!value.is_null(), c.offered) << c.version;
    if (c.offered) {
      EXPECT_EQ(value["version"], c.version);
      EXPECT_EQ(value["currentVersion"], "0.1.6");
      EXPECT_EQ(value["manual"], true);
    }
  }
}

// Installing is refused in every row; what differs is the reason. Only a package that passes
// verification gets as far as the message about manual updates, and both signature formats do.
TEST_F(Feed, InstallVerifiesTheSignatureThenSaysUpdatesAreManual) {
  struct Case {
    std::string signer;
    bool legacy;
    std::string package;
    std::string key;
    std::string error_part;
  } cases[] = {
      {"good", false, "the new release", "good", kUpdatesAreManual},
      {"good", true, "the new release", "good", kUpdatesAreManual},
      {"good", false, "the new release, tampered", "good", "does not match"},
      {"other", false, "the new release", "good", "another key"},
      {"good", false, "the new release", "", "no updater key"},
  };
  for (const auto& c : cases) {
    publish("0.2.0", sign(c.signer, dir_.path() / "velto.tar.gz", c.legacy));
    // The signature is made over the file on disk while the server sends `package_`, so a
    // differing text here acts as a package altered after signing.
    package_ = c.package;
    auto [ok, value] = invoke(*updater(c.key), "main", "download_and_install", Json::object());
    EXPECT_FALSE(ok) << c.signer << " " << c.package;
    EXPECT_NE(value["message"].get<std::string>().find(c.error_part), std::string::npos) << value.dump();
    auto [downloaded, v2] = invoke(*updater(c.key), "main", "download", Json::object());
    // `download` succeeds for just the two rows whose signature verifies, which shows that the
    // other three fail on verification and not on the manual-update rule.
    EXPECT_EQ(downloaded, c.error_part == kUpdatesAreManual) << v2.dump();
  }
}

// A check that fails says what kind of failure it was, so that the page can tell "no
// connection" from a server that did not answer without reading the text; this build's lack of
// a feed is a kind of its own.
TEST(Updater, AFailedCheckSaysWhatKindOfFailureItWas) {
  struct Case {
    ErrorCode fetched;
    const char* code;
  } cases[] = {{ErrorCode::NoNetwork, "no_network"},
               {ErrorCode::TimedOut, "timed_out"},
               {ErrorCode::Unavailable, "unavailable"},
               {ErrorCode::NotFound, "failed"},
               {ErrorCode::Unknown, "failed"}};
  for (const auto& c : cases) {
    UpdaterOptions o;
    o.current_version = "0.1.6";
    o.endpoints = {"https://feed.invalid/latest.json"};
    // The double fails with the row's code, so no network is used. NotFound and Unknown have no
    // kind of their own and both reach the page as "failed".
    o.fetch = [&](const std::string&) -> Result<std::string> { return make_error(c.fetched, "it went wrong"); };
    auto [ok, value] = invoke(*make_updater_plugin(std::move(o)), "main", "check", Json::object());
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, (Json{{"message", "checking for updates: it went wrong"}, {"code", c.code}})) << c.code;
  }
  UpdaterOptions none;
  none.current_version = "0.1.6";
  // This fetch would succeed, so the rejection can only come from the empty endpoint list.
  none.fetch = [](const std::string&) -> Result<std::string> { return std::string("{}"); };
  auto [ok, value] = invoke(*make_updater_plugin(std::move(none)), "main", "check", Json::object());
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, (Json{{"message", "no update feed is configured for this build"}, {"code", "not_configured"}}));
}

TEST(Minisign, ATrustedCommentChangedAfterSigningIsRefused) {
  if (!fs::exists("/usr/bin/minisign")) GTEST_SKIP() << "minisign is not installed";
  testing_support::TempDir dir;
  ASSERT_EQ(testing_support::run_process({"/usr/bin/minisign", "-G", "-W", "-p", (dir.path() / "k.pub").string(), "-s",
                                          (dir.path() / "k.key").string()})
                .exit_code,
            0);
  testing_support::write_file(dir.path() / "f", "data");
  // `-t` sets the trusted comment, giving the test a known text to find and change later. Without
  // `-x` the signature lands beside the file as "f.minisig".
  ASSERT_EQ(testing_support::run_process({"/usr/bin/minisign", "-S", "-s", (dir.path() / "k.key").string(), "-m",
                                          (dir.path() / "f").string(), "-t", "version 1"})
                .exit_code,
            0);
  auto key = parse_minisign_key(testing_support::read_file(dir.path() / "k.pub"));
  ASSERT_TRUE(key.ok()) << key.error();
  std::string sig = testing_support::read_file(dir.path() / "f.minisig");
  EXPECT_TRUE(minisign_verify(key.value(), sig, "data").ok());
  // Swaps 9 characters for 9, leaving the data and its own signature untouched, so the refusal
  // must come from the signature that covers the trusted comment.
  sig.replace(sig.find("version 1"), 9, "version 2");
  EXPECT_FALSE(minisign_verify(key.value(), sig, "data").ok());
  EXPECT_FALSE(minisign_verify(key.value(), "garbage", "data").ok());
}

TEST(FsPlugin, ReadsOnlyInsideItsScope) {
  testing_support::TempDir dir;
  // The explicit length of 5 keeps the zero byte and what follows; built from the literal alone,
  // the string would end at "RI". The read must return all five bytes.
  testing_support::write_file(dir.path() / "in" / "a.wav", std::string("RI\0FF", 5));
  testing_support::write_file(dir.path() / "out.txt", "secret");
  // `rfind` with position 0 can match only at the start, so this is a prefix test on the path.
  auto fs_plugin = make_fs_plugin([&](const fs::path& p) { return p.string().rfind((dir.path() / "in").string(), 0) == 0; });
  auto [ok, value] = invoke(*fs_plugin, "main", "read_file", {{"path", (dir.path() / "in" / "a.wav").string()}});
  ASSERT_TRUE(ok) << value.dump();
  EXPECT_EQ(value.dump(), bytes_value(std::string("RI\0FF", 5)).dump());
  auto [refused, why] = invoke(*fs_plugin, "main", "read_file", {{"path", (dir.path() / "out.txt").string()}});
  EXPECT_FALSE(refused);
  EXPECT_NE(why.get<std::string>().find("forbidden path"), std::string::npos);
  // A path of the wrong JSON type must come back as a failed answer, not as an exception out of
  // `invoke`.
  auto [missing, e] = invoke(*fs_plugin, "main", "read_file", {{"path", 5}});
  EXPECT_FALSE(missing);
  // The target lies inside the allowed folder, so the scope cannot be the reason for this refusal.
  auto [write, e2] = invoke(*fs_plugin, "main", "write_text_file", {{"path", (dir.path() / "in" / "x").string()}});
  EXPECT_FALSE(write);
  EXPECT_FALSE(fs::exists(dir.path() / "in" / "x"));
}

TEST(StorePlugin, KeepsValuesAndSavesThemInsideTheDataFolder) {
  testing_support::TempDir dir;
  auto store = make_store_plugin(dir.path());
  auto p = as_plugin(store);
  auto [ok, rid] = invoke(*p, "main", "load", {{"path", "prefs.json"}});
  ASSERT_TRUE(ok) << rid.dump();
  EXPECT_TRUE(invoke(*p, "main", "set", {{"rid", rid}, {"key", "a"}, {"value", {{"b", 1}}}}).first);
  // `get` answers a pair of value and found flag, so a missing key can be told apart from a stored
  // null.
  EXPECT_EQ(invoke(*p, "main", "get", {{"rid", rid}, {"key", "a"}}).second.dump(), R"([{"b":1},true])");
  EXPECT_EQ(invoke(*p, "main", "get", {{"rid", rid}, {"key", "z"}}).second.dump(), "[null,false]");
  EXPECT_TRUE(invoke(*p, "main", "save", {{"rid", rid}}).first);
  EXPECT_EQ(Json::parse(testing_support::read_file(dir.path() / "prefs.json"))["a"]["b"], 1);
  // The last path shows that a harmless first step does not help: "a/.." returns to the data
  // folder and the next ".." leaves it.
  for (const char* bad : {"../escape.json", "/etc/passwd", "a/../../x"})
    EXPECT_FALSE(invoke(*p, "main", "load", {{"path", bad}}).first) << bad;
  // Another window reaches neither the store nor its close; the same path opened there is a
  // store of its own.
  auto resources = make_resources_plugin(store);
  EXPECT_FALSE(invoke(*resources, "notetaker_panel", "close", {{"rid", rid}}).first);
  EXPECT_FALSE(invoke(*p, "notetaker_panel", "get", {{"rid", rid}, {"key", "a"}}).first);
  auto [opened, other] = invoke(*p, "notetaker_panel", "load", {{"path", "prefs.json"}});
  ASSERT_TRUE(opened);
  EXPECT_NE(other, rid);
  EXPECT_TRUE(invoke(*resources, "notetaker_panel", "close", {{"rid", other}}).first);
  // The main window's store must survive both the other window's refused close and the closing of
  // that window's own store.
  EXPECT_TRUE(invoke(*p, "main", "get", {{"rid", rid}, {"key", "a"}}).first);
  // Once its owner closes it, the id is dead even for the owner.
  EXPECT_TRUE(invoke(*resources, "main", "close", {{"rid", rid}}).first);
  EXPECT_FALSE(invoke(*p, "main", "get", {{"rid", rid}, {"key", "a"}}).first);
}

TEST(WindowPlugin, APageMovesOnlyItsOwnWindow) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_window({.label = "dictation_card", .page = "src/notetaker/card.html"}).ok());
  ASSERT_TRUE(shell.create_window({.label = "main", .page = "/"}).ok());
  auto w = make_window_plugin(shell);
  EXPECT_TRUE(invoke(*w, "dictation_card", "start_dragging", {{"label", "dictation_card"}}).first);
  // The caller's label and the `label` argument differ here, and that mismatch is what gets the
  // call refused.
  EXPECT_FALSE(invoke(*w, "dictation_card", "internal_toggle_maximize", {{"label", "main"}}).first);
  const auto calls = shell.calls();
  // The drag is still the last recorded call, so the refused maximize never reached the shell.
  EXPECT_EQ(calls.back(), "start_dragging dictation_card");
}

TEST(PermissionsPlugin, EverythingIsGranted) {
  auto p = make_permissions_plugin();
  EXPECT_EQ(invoke(*p, "main", "check_microphone_permission", Json::object()).second, true);
  EXPECT_EQ(invoke(*p, "main", "check_accessibility_permission", Json::object()).second, true);
  EXPECT_TRUE(invoke(*p, "main", "request_accessibility_permission", Json::object()).first);
}

}  // namespace
}  // namespace velto::shell::plugins
