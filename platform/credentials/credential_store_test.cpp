#include "platform/credentials/credential_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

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

TEST(FileCredentialStore, UnreadableContentIsAnErrorNotAnEmptyStore) {
  TempDir dir;
  auto path = dir.path() / "credentials.json";
  write_file(path, "not json");
  FileCredentialStore store(path);
  EXPECT_FALSE(store.get("openai").ok());
  // Refusing the write keeps the unreadable file (and whatever keys it holds) untouched.
  EXPECT_FALSE(store.set("openai", "sk").ok());
  EXPECT_EQ(read_file(path), "not json");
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
