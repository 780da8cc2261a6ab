// API keys found in the clear in an old settings file, on a desktop whose keyring has no default
// collection yet: the Secret Service (gnome-keyring, started on demand by the session bus) asks
// the user to create one in a prompt of its own. The real executable on a private X server and
// session bus: the main window comes up while the prompt is open, and when the user cancels it
// the keys are kept in the data folder's key file, readable by the user only, and the settings
// file holds no key text.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lib/testing/desktop_launch.h"
#include "platform/x11_testing/pointer.h"
#include "platform/x11_testing/x11_test_env.h"
#include "platform/x11_testing/xtest_keyboard.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

class DesktopKeyring : public x11_testing::X11Suite {};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST_F(DesktopKeyring, StartUpDoesNotWaitOnTheKeyringsPromptAndACancelKeepsKeysInTheKeyFile) {
  for (const char* tool : {"/usr/bin/gnome-keyring-daemon", "/usr/libexec/gcr-prompter"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (gnome-keyring, gcr)";
  testing_support::TempDir root;
  desktop::testing::DesktopLaunch launch(root.path(), display());
  const fs::path store = launch.data_dir() / "settings_store.json";
  const fs::path keys = launch.data_dir() / "credentials.json";
  // The layout of a version that kept keys in the settings file (no schema version yet).
  testing_support::write_file(store,
                              json{{"settings",
                                    {{"onboarding_completed", true},
                                     {"theme", "light"},
                                     {"update_checks_enabled", false},
                                     {"show_whats_new_on_update", false},
                                     {"audio_feedback", false},
                                     {"history_limit", 7},
                                     {"post_process_api_keys", {{"openai", "sk-old-4711"}, {"groq", "gsk-old-0815"}}}}}}
                                  .dump());
  ASSERT_TRUE(launch.start({{"PULSE_SERVER", "unix:/nonexistent"}}));

  // The keyring's prompt opens, and the main window shows its page while it is open.
  const auto prompt = x11_testing::find_window_of_class(display(), "gcr-prompter", testing_support::kPatience);
  ASSERT_TRUE(prompt) << "the keyring never asked\n" << launch.log();
  EXPECT_TRUE(launch.logged("window main gets the answer of get_app_settings", testing_support::kPatience))
      << "the main window waited on the keyring's prompt\n"
      << launch.log();
  EXPECT_TRUE(x11_testing::find_window_of_class(display(), "gcr-prompter", 0ms)) << "the prompt closed by itself";
  // Meanwhile the keys are in the key file only.
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        const std::string text = testing_support::read_file(store);
        return text.find("\"history_limit\": 7") != std::string::npos && text.find("sk-old-4711") == std::string::npos;
      },
      testing_support::kPatience))
      << testing_support::read_file(store);

  // The user cancels the prompt.
  auto keyboard = x11_testing::XTestKeyboard::open(display());
  ASSERT_TRUE(keyboard);
  keyboard->chord({KEY_ESC});
  EXPECT_TRUE(launch.logged("The Secret Service refused the API key of provider", testing_support::kPatience))
      << launch.log();
  EXPECT_EQ(launch.count("The Secret Service refused the API key of provider"), 1u) << launch.log();

  const json held = json::parse(testing_support::read_file(keys));
  EXPECT_EQ(held, json({{"groq", "gsk-old-0815"}, {"openai", "sk-old-4711"}}));
  EXPECT_EQ(mode_of(keys), 0600u);
  const json stored = json::parse(testing_support::read_file(store)).at("settings");
  EXPECT_EQ(stored["post_process_api_keys"]["openai"], "");
  EXPECT_EQ(stored["post_process_api_keys"]["groq"], "");
  EXPECT_EQ(stored["history_limit"], 7);
  const std::string log = launch.log();
  EXPECT_EQ(log.find("sk-old-4711"), std::string::npos) << "a key reached the log";
  launch.stop();
}

}  // namespace
}  // namespace velto
