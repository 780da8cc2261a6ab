#include "platform/credentials/credential_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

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
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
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
