// The user's clipboard outlives Velto, through the real executable on a private X server and
// sound server with no clipboard manager: the user copied from a program that lets the clipboard
// go when another program takes it (as most do), so after a dictation's paste has put the user's
// content back, Velto alone holds it. It stays the user's after an orderly stop (SIGTERM, the
// tray's Quit) and after a kill, with the keeper Velto started and with the next start, but
// nothing old comes back over what the user copied since; a clipboard manager that runs is
// handed the clipboard instead.
#include <gtest/gtest.h>
#include <signal.h>

#include "clipboard/clipboard_backup.h"
#include "lib/testing/app_run.h"
#include "lib/testing/desktop_dictation_support.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/shell/testing/status_notifier_host.h"
#include "platform/x11_testing/clipboard_helper.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace desktop_testing;
using x11_testing::ClipboardHelper;

const std::string kText = "what the user copied";
const std::string kHtml = "<b>what the user copied</b>";

// The clipboard in `target` as `xclip -o` reads it; none when it gives nothing. xclip waits for
// ever for an owner that dies before it answers (the run a test has just killed): it is given 10
// seconds, and a read retried (eventually) gets the next owner's answer.
std::optional<std::string> xclip_read(const std::string& display, const std::string& target) {
  testing_support::ProcessOptions options;
  options.env["DISPLAY"] = display;
  options.timeout = std::chrono::seconds(10);
  auto r = testing_support::run_process({"/usr/bin/xclip", "-selection", "clipboard", "-o", "-t", target}, options);
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

class DesktopClipboard : public x11_testing::X11Suite {
 protected:
  void SetUp() override {
    X11Suite::SetUp();
    if (IsSkipped()) return;
    if (!sound_.running()) GTEST_SKIP() << "no private sound server here";
    ASSERT_EQ(access("/usr/bin/xclip", X_OK), 0) << "xclip is not installed (scripts/debian-packages.txt)";
    prepare_dictation_data(data_, [](settings::AppSettings& s) {
      s.always_on_microphone = true;
      s.mute_while_recording = false;
    });
    window_ = x11_testing::ReceiverWindow::open(display());
    ASSERT_TRUE(window_);
  }
  // Ends what a test left holding the clipboard (keepers included): another program takes it.
  void TearDown() override {
    if (window_) window_->copy({{"UTF8_STRING", "the end"}});
  }

  // The user copies in a program of its own, which ends once another takes the clipboard.
  std::unique_ptr<ClipboardHelper> user_copies() {
    return ClipboardHelper::copy(display(), {{"UTF8_STRING", kText}, {"text/html", kHtml}});
  }
  bool clipboard_is_the_users() {
    return xclip_read(display(), "UTF8_STRING") == kText && xclip_read(display(), "text/html") == kHtml;
  }
  // One dictation through the dictation signal; returns once its text was pasted into the window.
  bool dictate(AppRun& run, int n = 1) {
    if (!run.start_dictation()) return false;
    run.child().signal(SIGUSR2);
    return run.logged("Text pasted successfully") && window_->wait_for_pastes(n);
  }
  // After a dictation: the program the user copied from let the clipboard go to the paste, and
  // the paste put the user's content back: Velto alone holds it now, and keeps it on disk.
  void velto_alone_holds_it(ClipboardHelper& user) {
    EXPECT_TRUE(user.ended()) << "the program the user copied from still holds the clipboard";
    EXPECT_TRUE(eventually([&] { return clipboard_is_the_users(); }, 30s)) << xclip_read(display(), "UTF8_STRING").value_or("(nothing)");
    EXPECT_TRUE(fs::exists(data_ / clipboard::kClipboardBackupFile));
    EXPECT_EQ(fs::status(data_ / clipboard::kClipboardBackupFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  // A run, after a dictation, is killed, and the keeper it started gives the user's clipboard back
  // at once; then the keeper is killed too, as when the session takes everything down.
  void the_run_and_its_keeper_die() {
    auto user = user_copies();
    ASSERT_TRUE(user);
    AppRun run(root_.path(), data_, display(), "unix:path=/nonexistent");
    ASSERT_TRUE(dictate(run)) << run.log();
    velto_alone_holds_it(*user);
    const auto keeper = run.clipboard_keeper();
    ASSERT_TRUE(keeper) << run.log();
    run.crash();
    // Asked before the keeper has it, the clipboard's owner could be the killed run, which never
    // answers.
    EXPECT_TRUE(run.logged("The clipboard keeper holds the clipboard Velto held")) << run.log();
    EXPECT_TRUE(eventually([&] { return clipboard_is_the_users(); }, 60s)) << run.log();
    ASSERT_TRUE(kill_clipboard_keeper(*keeper, display()));
    EXPECT_EQ(xclip_read(display(), "UTF8_STRING"), std::nullopt);
  }

  platform::audio::testing::PrivateSoundServer sound_;
  testing_support::TempDir root_;
  const fs::path data_ = root_.path() / "co.mervale.velto";
  std::unique_ptr<x11_testing::ReceiverWindow> window_;
};

// An orderly stop, by SIGTERM or the tray's Quit: the keeper serves every format of the user's
// clipboard once Velto is gone, and ends, with its file, once another program copies.
TEST_F(DesktopClipboard, TheUsersClipboardOutlivesAnOrderlyStop) {
  int pastes = 0;
  for (const std::string stop : {"SIGTERM", "Quit"}) {
    SCOPED_TRACE(stop);
    std::string reason;
    auto bus = x11_testing::SessionBus::start(root_.path() / ("bus-" + stop), &reason);
    if (!bus) GTEST_SKIP() << reason;
    auto tray = shell::testing::StatusNotifierHost::start(bus->address(), &reason);
    ASSERT_TRUE(tray) << reason;
    auto user = user_copies();
    ASSERT_TRUE(user);
    AppRun run(root_.path(), data_, display(), bus->address());
    ASSERT_TRUE(tray->wait_for_item(60s)) << run.log();
    ASSERT_TRUE(dictate(run, ++pastes)) << run.log();
    velto_alone_holds_it(*user);
    if (stop == "SIGTERM")
      run.child().signal(SIGTERM);
    else
      ASSERT_TRUE(tray->click("Quit")) << tray->menu_outline().value_or("");
    const auto status = run.child().wait_for_exit(60s);
    ASSERT_TRUE(status.has_value()) << "the run did not end\n" << run.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(run.logged("The clipboard keeper holds the clipboard Velto held")) << run.log();
    EXPECT_EQ(xclip_read(display(), "UTF8_STRING"), kText);
    EXPECT_EQ(xclip_read(display(), "text/html"), kHtml);
    // It holds none of Velto's output open (a terminal, or a pipe a script reads to its end).
    const auto keeper = run.clipboard_keeper();
    ASSERT_TRUE(keeper) << run.log();
    for (const char* fd : {"1", "2"}) {
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(*keeper) / "fd" / fd, ec), "/dev/null") << fd;
    }
    // Another program copies: the keeper lets go, and nothing of the user's is left on disk.
    auto later = ClipboardHelper::copy(display(), {{"UTF8_STRING", "copied later"}});
    ASSERT_TRUE(later);
    EXPECT_TRUE(run.logged("The clipboard keeper ends: another program has taken the clipboard")) << run.log();
    EXPECT_FALSE(fs::exists(data_ / clipboard::kKeptClipboardFile));
    EXPECT_FALSE(fs::exists(data_ / clipboard::kClipboardBackupFile));
    EXPECT_EQ(xclip_read(display(), "UTF8_STRING"), "copied later");
  }
}

// Velto started again while its keeper still serves the user's clipboard takes it back: the keeper
// ends, the run holds it, kept on disk as its own, and leaves it to a keeper again as it stops.
TEST_F(DesktopClipboard, ANewStartTakesTheClipboardOverFromTheKeeper) {
  auto user = user_copies();
  ASSERT_TRUE(user);
  {
    AppRun run(root_.path(), data_, display(), "unix:path=/nonexistent");
    ASSERT_TRUE(dictate(run)) << run.log();
    velto_alone_holds_it(*user);
    const int status = run.child().stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.child().console();
    ASSERT_TRUE(run.logged("The clipboard keeper holds the clipboard Velto held")) << run.log();
  }
  AppRun run(root_.path(), data_, display(), "unix:path=/nonexistent");
  ASSERT_TRUE(run.logged("Put back the clipboard that an earlier run had borrowed")) << run.log();
  EXPECT_TRUE(run.logged("The clipboard keeper ends: another program has taken the clipboard")) << run.log();
  EXPECT_TRUE(clipboard_is_the_users());
  EXPECT_TRUE(fs::exists(data_ / clipboard::kClipboardBackupFile));
  EXPECT_FALSE(fs::exists(data_ / clipboard::kKeptClipboardFile));
  const int status = run.child().stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.child().console();
  EXPECT_TRUE(run.logged("The clipboard keeper holds the clipboard Velto held")) << run.log();
  EXPECT_TRUE(eventually([&] { return clipboard_is_the_users(); }, 60s));
}

// A kill after the paste has put the user's clipboard back: the keeper serves it at once; should
// the keeper die too, the next start puts it back, every format of it, and a stop of that run
// leaves it with that run's keeper.
TEST_F(DesktopClipboard, AfterAKillTheKeeperAndThenTheNextStartGiveTheUsersClipboardBack) {
  the_run_and_its_keeper_die();
  if (HasFatalFailure()) return;
  {
    AppRun run(root_.path(), data_, display(), "unix:path=/nonexistent");
    ASSERT_TRUE(run.logged("Put back the clipboard that an earlier run had borrowed")) << run.log();
    EXPECT_TRUE(clipboard_is_the_users());
    EXPECT_TRUE(fs::exists(data_ / clipboard::kClipboardBackupFile));
    EXPECT_FALSE(fs::exists(data_ / clipboard::kKeptClipboardFile));
    const int status = run.child().stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.child().console();
    EXPECT_TRUE(run.logged("The clipboard keeper holds the clipboard Velto held")) << run.log();
    EXPECT_TRUE(clipboard_is_the_users());
  }
}

// A run and its keeper are killed; the user then copies from a program that ends before Velto
// starts again, so nothing holds the clipboard: the kept copy is older than that copy, and the
// start leaves the clipboard as it is and removes the copy.
TEST_F(DesktopClipboard, TheNextStartPutsNothingBackOverWhatTheUserCopiedSince) {
  the_run_and_its_keeper_die();
  if (HasFatalFailure()) return;
  auto since = ClipboardHelper::copy(display(), {{"UTF8_STRING", "copied since"}});
  ASSERT_TRUE(since);
  since.reset();  // the program ends, and the clipboard with it
  ASSERT_TRUE(eventually([&] { return x11_testing::clipboard_owner(display()) == 0; }, 30s));
  AppRun run(root_.path(), data_, display(), "unix:path=/nonexistent");
  ASSERT_TRUE(run.logged("Not putting back the clipboard an earlier run had borrowed: another program has taken the "
                         "clipboard since"))
      << run.log();
  EXPECT_EQ(xclip_read(display(), "UTF8_STRING"), std::nullopt);
  EXPECT_FALSE(fs::exists(data_ / clipboard::kClipboardBackupFile));
  EXPECT_FALSE(fs::exists(data_ / clipboard::kKeptClipboardFile));
  const int status = run.child().stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.child().console();
}

// Where a clipboard manager runs, an orderly stop hands it the clipboard (the freedesktop
// CLIPBOARD_MANAGER handover, SAVE_TARGETS): it saves every format and holds the clipboard, and
// no keeper is needed.
TEST_F(DesktopClipboard, AClipboardManagerIsHandedTheClipboardAsVeltoStops) {
  auto manager = ClipboardHelper::manager(display());
  ASSERT_TRUE(manager);
  auto user = user_copies();
  ASSERT_TRUE(user);
  AppRun run(root_.path(), data_, display(), "unix:path=/nonexistent");
  ASSERT_TRUE(dictate(run)) << run.log();
  velto_alone_holds_it(*user);
  const int status = run.child().stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.child().console();
  EXPECT_TRUE(manager->wait_for("saved UTF8_STRING " + kText)) << ::testing::PrintToString(manager->lines());
  EXPECT_TRUE(manager->wait_for("saved text/html " + kHtml)) << ::testing::PrintToString(manager->lines());
  EXPECT_TRUE(manager->wait_for("holding"));
  EXPECT_TRUE(run.logged("Handed the clipboard to the clipboard manager")) << run.log();
  EXPECT_TRUE(clipboard_is_the_users());
  EXPECT_FALSE(fs::exists(data_ / clipboard::kClipboardBackupFile));
  EXPECT_FALSE(fs::exists(data_ / clipboard::kKeptClipboardFile));
  EXPECT_EQ(run.log().find("The clipboard keeper holds"), std::string::npos) << run.log();
}

}  // namespace
}  // namespace velto
