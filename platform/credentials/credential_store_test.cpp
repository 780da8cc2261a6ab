#include "platform/credentials/credential_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/temp_dir.h"

namespace velto::credentials {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The behaviour every store shares.
void exercise(CredentialStore& store) {
  EXPECT_EQ(*store.get("openai"), std::nullopt);
  ASSERT_TRUE(store.set("openai", "sk-1").ok());
  ASSERT_TRUE(store.set("groq", "gsk \"quoted\" \xE2\x9C\x93").ok());
  EXPECT_EQ(*store.get("openai"), "sk-1");
  ASSERT_TRUE(store.set("openai", "sk-2").ok());
  EXPECT_EQ(*store.get("openai"), "sk-2");
  EXPECT_EQ(*store.get("groq"), "gsk \"quoted\" \xE2\x9C\x93");
  ASSERT_TRUE(store.remove("openai").ok());
  EXPECT_EQ(*store.get("openai"), std::nullopt);
  EXPECT_TRUE(store.remove("never-set").ok());
}

TEST(InMemoryCredentialStore, StoresAndFailsOnRequest) {
  InMemoryCredentialStore store;
  exercise(store);
  store.set_fail_writes(true);
  EXPECT_FALSE(store.set("a", "b").ok());
  EXPECT_FALSE(store.remove("groq").ok());
}

TEST(FileCredentialStore, KeepsItemsInAUserOnlyFile) {
  TempDir dir;
  auto path = dir.path() / "sub" / "credentials.json";
  {
    FileCredentialStore store(path);
    exercise(store);
  }
  EXPECT_EQ(mode_of(path), 0600u);
  FileCredentialStore reopened(path);
  EXPECT_EQ(*reopened.get("groq"), "gsk \"quoted\" \xE2\x9C\x93");
  EXPECT_EQ(read_file(path).find("sk-1"), std::string::npos);
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().filename(), "credentials.json") << "left behind: " << e.path();
}

TEST(FileCredentialStore, TightensALooseFileBeforeReading) {
  TempDir dir;
  auto path = dir.path() / "credentials.json";
  write_file(path, R"({"openai":"sk-x"})");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  FileCredentialStore store(path);
  EXPECT_EQ(*store.get("openai"), "sk-x");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(FileCredentialStore, UnreadableContentIsAnErrorAndIsKeptAsideOnWrite) {
  TempDir dir;
  auto path = dir.path() / "credentials.json";
  write_file(path, "not json");
  ::chmod(path.c_str(), 0600);
  FileCredentialStore store(path);
  EXPECT_FALSE(store.get("openai").ok());
  ASSERT_TRUE(store.set("openai", "sk").ok());
  EXPECT_EQ(*store.get("openai"), "sk");
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("credentials.json.corrupt-", 0) == 0) {
      ++aside;
      EXPECT_EQ(read_file(e.path()), "not json");
      EXPECT_EQ(mode_of(e.path()), 0600u);
    }
  EXPECT_EQ(aside, 1);
}

// A link planted in the key file's place, or at the name its temporary file once had, is never
// written through nor narrowed: the file it names keeps its text and mode, and the keys go to a
// file of the folder's own.
TEST(FileCredentialStore, APlantedLinkIsNeitherWrittenNorNarrowed) {
  TempDir dir;
  const auto path = dir.path() / "credentials.json", outside = dir.path() / "outside.json";
  for (const auto& link : {std::filesystem::path(path.string() + ".tmp"), path}) {
    SCOPED_TRACE(link.filename().string());
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + ".tmp");
    write_file(outside, R"({"other":"not a key"})");
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    std::filesystem::create_symlink(outside, link);
    FileCredentialStore store(path);
    (void)store.get("openai");
    ASSERT_TRUE(store.set("openai", "sk-planted").ok());
    EXPECT_EQ(read_file(outside), R"({"other":"not a key"})");
    EXPECT_EQ(mode_of(outside), 0644u);
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::regular);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(*store.get("openai"), "sk-planted");
  }
}

// A FIFO in the key file's place (no writer ever comes) is an error at once, not a wait.
TEST(FileCredentialStore, AFifoInItsPlaceIsAnError) {
  TempDir dir;
  auto path = dir.path() / "credentials.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  FileCredentialStore store(path);
  auto got = store.get("openai");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "cannot read " + path.string() + ": not a regular file");
  EXPECT_FALSE(store.set("openai", "sk").ok());
  EXPECT_EQ(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::fifo);
}

TEST(DefaultCredentialStore, FallsBackToTheFileWithoutASessionBus) {
  TempDir dir;
  const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* saved_run = std::getenv("XDG_RUNTIME_DIR");
  std::string bus = saved_bus ? saved_bus : "", run = saved_run ? saved_run : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);  // no "bus" socket in it
  auto store = make_default_credential_store(dir.path());
  if (saved_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  if (saved_run) {
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->kind(), "file");
  ASSERT_TRUE(store->set("openai", "sk").ok());
  EXPECT_EQ(mode_of(dir.path() / "credentials.json"), 0600u);
}

// A keyring whose every write waits for the test's answer, as a prompt waits for the user.
class PromptingKeyring : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status set(const std::string& id, const std::string& secret) override { return write(id, secret); }
  Status remove(const std::string& id) override { return write(id, std::nullopt); }
  std::string_view kind() const override { return "secret-service"; }
  void cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

  // Answers the write that waits now (or the next one).
  void answer(bool accept) {
    std::lock_guard lock(mu_);
    answers_.push_back(accept);
    cv_.notify_all();
  }
  void wait_for_writes(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return writes_ >= n; });
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::map<std::string, std::string> items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  void put(const std::string& id, const std::string& secret) {
    std::lock_guard lock(mu_);
    items_[id] = secret;
  }

 private:
  Status write(const std::string& id, const std::optional<std::string>& secret) {
    std::unique_lock lock(mu_);
    ++writes_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return cancelled_ || !answers_.empty(); });
    if (cancelled_) return make_error("cancelled");
    const bool accept = answers_.front();
    answers_.pop_front();
    if (!accept) return make_error("the prompt was dismissed");
    if (secret) {
      items_[id] = *secret;
    } else {
      items_.erase(id);
    }
    return {};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<bool> answers_;
  std::map<std::string, std::string> items_;
  int writes_ = 0;
  bool cancelled_ = false;
};

std::map<std::string, std::string> file_items(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(path)) return out;
  const auto doc = nlohmann::json::parse(read_file(path));
  for (auto it = doc.begin(); it != doc.end(); ++it) out[it.key()] = it.value().get<std::string>();
  return out;
}

// A write lands in the file at once, whatever the keyring does; once the keyring holds the key,
// the file lets go of it.
TEST(KeyringCredentialStore, WritesNeverWaitOnTheKeyring) {
  TempDir dir;
  const auto path = dir.path() / kCredentialsFileName;
  auto owned = std::make_unique<PromptingKeyring>();
  PromptingKeyring* keyring = owned.get();
  KeyringCredentialStore store(std::move(owned), path);
  ASSERT_TRUE(store.set("openai", "sk-1").ok());  // returns while the keyring's prompt is open
  keyring->wait_for_writes(1);
  EXPECT_EQ(*store.get("openai"), "sk-1");
  EXPECT_EQ(file_items(path), (std::map<std::string, std::string>{{"openai", "sk-1"}}));
  EXPECT_EQ(mode_of(path), 0600u);
  keyring->answer(true);
  store.wait_idle();
  EXPECT_EQ(keyring->items(), (std::map<std::string, std::string>{{"openai", "sk-1"}}));
  EXPECT_TRUE(file_items(path).empty());
  EXPECT_EQ(*store.get("openai"), "sk-1");
  EXPECT_FALSE(store.refused());
}

// The keyring refuses one key (the user cancels its prompt): that key and every later one stay
// in the file, readable by the user only, and the keyring is not asked again.
TEST(KeyringCredentialStore, ARefusalKeepsKeysInTheFileAndAsksOnce) {
  TempDir dir;
  const auto path = dir.path() / kCredentialsFileName;
  auto owned = std::make_unique<PromptingKeyring>();
  PromptingKeyring* keyring = owned.get();
  {
    KeyringCredentialStore store(std::move(owned), path);
    ASSERT_TRUE(store.set("groq", "gsk-1").ok());
    ASSERT_TRUE(store.set("openai", "sk-2").ok());
    keyring->answer(false);
    store.wait_idle();
    // Were the keyring asked again, it would take the key.
    keyring->answer(true);
    keyring->answer(true);
    ASSERT_TRUE(store.set("zai", "z-3").ok());
    store.wait_idle();
    EXPECT_TRUE(store.refused());
    EXPECT_EQ(keyring->writes(), 1);
    EXPECT_TRUE(keyring->items().empty());
    EXPECT_EQ(*store.get("openai"), "sk-2");
  }
  EXPECT_EQ(file_items(path),
            (std::map<std::string, std::string>{{"groq", "gsk-1"}, {"openai", "sk-2"}, {"zai", "z-3"}}));
  EXPECT_EQ(mode_of(path), 0600u);
}

// A removed key is gone at once, also while the keyring's item is still there, and after a
// restart when the keyring refused the removal.
TEST(KeyringCredentialStore, ARemovedKeyNeverComesBack) {
  TempDir dir;
  const auto path = dir.path() / kCredentialsFileName;
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "keyring removes it" : "keyring refuses");
    auto owned = std::make_unique<PromptingKeyring>();
    PromptingKeyring* keyring = owned.get();
    keyring->put("openai", "sk-old");
    auto store = std::make_unique<KeyringCredentialStore>(std::move(owned), path);
    EXPECT_EQ(*store->get("openai"), "sk-old");
    ASSERT_TRUE(store->remove("openai").ok());
    keyring->wait_for_writes(1);
    EXPECT_EQ(*store->get("openai"), std::nullopt);
    keyring->answer(accept);
    store->wait_idle();
    EXPECT_EQ(*store->get("openai"), std::nullopt);
    EXPECT_EQ(keyring->items().count("openai"), accept ? 0u : 1u);
    EXPECT_EQ(file_items(path).count("openai"), accept ? 0u : 1u);
    // The next process sees what this one left.
    const auto left = keyring->items();
    store.reset();
    auto next_keyring = std::make_unique<PromptingKeyring>();
    for (const auto& [id, text] : left) next_keyring->put(id, text);
    KeyringCredentialStore next(std::move(next_keyring), path);
    EXPECT_EQ(*next.get("openai"), std::nullopt);
    std::filesystem::remove(path);
  }
}

// Closing the store while a prompt is open gives the prompt up; the key is in the file.
TEST(KeyringCredentialStore, ClosingGivesUpAnOpenPrompt) {
  TempDir dir;
  const auto path = dir.path() / kCredentialsFileName;
  auto owned = std::make_unique<PromptingKeyring>();
  PromptingKeyring* keyring = owned.get();
  {
    KeyringCredentialStore store(std::move(owned), path);
    ASSERT_TRUE(store.set("openai", "sk-1").ok());
    keyring->wait_for_writes(1);
  }
  EXPECT_EQ(file_items(path), (std::map<std::string, std::string>{{"openai", "sk-1"}}));
}

}  // namespace
}  // namespace velto::credentials

namespace velto::credentials {
namespace {

constexpr const char* kSecretChildVar = "VELTO_SECRET_SERVICE_CHILD";

// Runs only inside a private D-Bus session with an unlocked keyring (see the test below).
TEST(SecretServiceChild, StoresThroughTheService) {
  if (!std::getenv(kSecretChildVar)) return;  // the parent's run of this binary
  auto store = make_secret_service_store();
  ASSERT_NE(store, nullptr) << "no Secret Service on the private session bus";
  EXPECT_EQ(store->kind(), "secret-service");
  exercise(*store);
  TempDir dir;
  EXPECT_EQ(make_default_credential_store(dir.path())->kind(), "secret-service");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kCredentialsFileName));
}

bool on_path(const char* tool) {
  return testing_support::run_process({"/bin/sh", "-c", std::string("command -v ") + tool}).exit_code == 0;
}

TEST(SecretServiceStore, RealServiceOnAPrivateSessionBus) {
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon"))
    GTEST_SKIP() << "needs dbus-run-session and gnome-keyring (scripts/debian-packages.txt)";
  TempDir home;
  std::filesystem::create_directories(home.path() / "run");
  std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
  testing_support::ProcessOptions options;
  options.env[kSecretChildVar] = "1";
  options.env["HOME"] = home.path().string();
  options.env["XDG_DATA_HOME"] = (home.path() / "data").string();
  options.env["XDG_RUNTIME_DIR"] = (home.path() / "run").string();
  options.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  options.env["DISPLAY"] = std::nullopt;
  // A keyring created and unlocked with a throw-away password, so no prompt is ever shown.
  std::string inner =
      "printf throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
      "exec /proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=SecretServiceChild.StoresThroughTheService";
  auto r = testing_support::run_process({"/bin/sh", "-c", "exec dbus-run-session -- /bin/sh -c '" + inner + "'"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velto::credentials
