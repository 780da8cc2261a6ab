/*
 * Runs the real executable on a given X display, with its home, settings, cache and runtime
 * folders under one root so that a test does not touch the user's own. store_settings writes the
 * settings file into the data folder that start then hands to the application through
 * XDG_DATA_HOME. The child that start forks is a D-Bus session runner, so app_pid looks for the
 * application beneath it, and stop, which the destructor also calls, ends the whole process group.
 * Tests follow progress by polling the log file.
 */
#include "lib/testing/desktop_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "platform/credentials/credential_store.h"
#include "settings/settings_store.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto::desktop::testing {

namespace fs = std::filesystem;

using testing_support::read_file;

// The two folders are derived from root_, so root_ has to be declared before them in the class.
DesktopLaunch::DesktopLaunch(fs::path root, std::string display)
    : root_(std::move(root)),
      data_(root_ / "data" / "co.mervale.velto"),
      runtime_(root_ / "runtime"),
      display_(std::move(display)) {
  fs::create_directories(runtime_);
  // A runtime directory must be accessible to its owner alone; programs that use XDG_RUNTIME_DIR
  // may refuse it otherwise.
  fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(data_);
}

DesktopLaunch::~DesktopLaunch() { stop(); }

Status DesktopLaunch::store_settings(const std::function<void(settings::AppSettings&)>& change) {
  settings::SettingsStore::Options o;
  o.path = data_ / "settings_store.json";
  o.credentials = std::make_shared<credentials::InMemoryCredentialStore>();
  o.auto_save_delay = std::chrono::milliseconds(0);
  auto store = settings::SettingsStore::open(std::move(o));
  if (!store.ok()) return make_error(store.error());
  auto updated = store.value()->update_settings([&](settings::AppSettings& s) {
    s.onboarding_completed = true;
    s.theme = settings::Theme::Light;
    s.show_whats_new_on_update = false;
    s.update_checks_enabled = false;
    s.audio_feedback = false;
    // Runs after the defaults above, so a test can override any of them.
    if (change) change(s);
  });
  if (!updated.ok()) return make_error(updated.error());
  // The file has to be complete when this returns, since another process reads it.
  auto flushed = store.value()->flush();
  if (!flushed.ok()) return make_error(flushed.error());
  return {};
}

bool DesktopLaunch::start(const std::map<std::string, std::optional<std::string>>& extra) {
  std::map<std::string, std::optional<std::string>> changes = {
      {"XDG_DATA_HOME", (root_ / "data").string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()},
      {"XDG_CACHE_HOME", (root_ / "cache").string()},
      {"XDG_RUNTIME_DIR", runtime_.string()},
      {"HOME", root_.string()},
      {"DISPLAY", display_},
      {"NO_AT_BRIDGE", "1"},
      {"VELTO_LOG", "debug"},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  // Applied last, so `extra` can replace any default above.
  for (const auto& [key, value] : extra) changes[key] = value;
  testing_support::ChildEnvironment env(changes);
  const std::string exe = testing_support::velto_executable().string();
  const char* argv[] = {"/usr/bin/dbus-run-session", "--", exe.c_str(), "--debug", nullptr};
  const std::string console_path = (root_ / "console.txt").string();
  // The strings that argv and the environment point to are built before the fork, as the child
  // should not allocate memory. A true result means only that the fork worked: if execve fails,
  // the child exits with 127.
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // The child leads a new group whose id equals pid_, which is what lets stop reach its
    // descendants.
    setpgid(0, 0);
    int out_fd = open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    execve(argv[0], const_cast<char* const*>(argv), env.envp());
    _exit(127);
  }
  return true;
}

pid_t DesktopLaunch::app_pid(std::chrono::milliseconds timeout) {
  pid_t found = -1;
  testing_support::eventually(
      [&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
          const std::string stat = read_file(entry.path() / "stat");
          // The name stands in parentheses and may contain some itself, hence the search for the
          // last ')'. In "4242 (velto) S 4200" the text from close + 2 gives state S and parent
          // 4200.
          const auto open = stat.find('('), close = stat.rfind(')');
          if (open == std::string::npos || close == std::string::npos) continue;
          std::istringstream rest(stat.substr(close + 2));
          char state;
          pid_t ppid;
          if (!(rest >> state >> ppid) || ppid != pid_) continue;
          if (stat.substr(open + 1, close - open - 1) == "velto") {
            found = std::stoi(entry.path().filename().string());
            return true;
          }
        }
        return false;
      },
      timeout, std::chrono::milliseconds(50));
  // Still -1 when the application did not appear in time.
  return found;
}

void DesktopLaunch::stop() {
  if (pid_ <= 0) return;
  // The bus runner can end before the application and its web processes do; they would go on
  // writing into the home the test removes next.
  testing_support::end_process_group(pid_);
  // Makes a second stop, such as the destructor's, do nothing.
  pid_ = -1;
}

std::string DesktopLaunch::log() const { return read_file(data_ / "logs" / "velto.log"); }
std::string DesktopLaunch::console() const { return read_file(root_ / "console.txt"); }

// Searches the whole file each time, so a line left by an earlier run on the same data folder
// counts too.
bool DesktopLaunch::logged(const std::string& line, std::chrono::milliseconds timeout) const {
  return testing_support::eventually([&] { return log().find(line) != std::string::npos; }, timeout,
                                     std::chrono::milliseconds(50));
}

size_t DesktopLaunch::count(const std::string& line) const {
  const std::string text = log();
  size_t n = 0;
  // Matches do not overlap: "aa" is found twice in "aaaa". `line` must not be empty, or the search
  // would not advance.
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
  return n;
}

fs::path DesktopLaunch::artifacts() {
  // An executable at build/bin/velto gives build/artifacts.
  return testing_support::velto_executable().parent_path().parent_path() / "artifacts";
}

}  // namespace velto::desktop::testing
