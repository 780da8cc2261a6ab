// Dictations pasted into a real text field through the built executable, on a private X server,
// sound server and session bus (with its accessibility bus): a GTK entry of another program has
// the keyboard focus, and the shortcut's keys are pressed and let go through XTest as a hand
// does, in every order and at every pace. Every dictation's text must land in the entry, and a
// long run of them must leave the process with no more descriptors than it needed for the first.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <fmt/format.h>

#include "lib/testing/app_run.h"
#include "lib/testing/desktop_dictation_support.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/focus/testing/desktop_session.h"
#include "platform/x11_testing/x11_test_env.h"
#include "platform/x11_testing/xtest_keyboard.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace desktop_testing;
using settings::KeyboardImplementation;

// The entry's text as the focus target last reported it.
std::string entry_text(focus_testing::FocusTarget& target) {
  std::string text;
  for (const auto& line : target.lines())
    if (line.rfind("text ", 0) == 0) text = line.substr(5);
  return text;
}

// Every history entry's transcript, oldest first, joined: what the entry holds once each
// dictation has been pasted after the ones before.
std::string all_transcripts(const fs::path& data) {
  history::HistoryManagerOptions ho;
  ho.data_dir = data;
  auto history = history::HistoryManager::create(ho);
  if (!history.ok()) return "";
  auto page = history.value()->get_entries(std::nullopt, std::nullopt);
  if (!page.ok()) return "";
  std::string joined;
  for (auto it = page.value().entries.rbegin(); it != page.value().entries.rend(); ++it)
    joined += it->transcription_text;
  return joined;
}

// The executable with a focused GTK entry of another program beside it, on the suite's display.
class PasteDesk {
 public:
  PasteDesk(const std::string& display, const std::function<void(settings::AppSettings&)>& settings) {
    if (!sound_.running()) {
      skip_ = "no private sound server here";
      return;
    }
    bus_ = focus_testing::start_session_bus(display, &skip_);
    if (!bus_) return;
    data_ = root_.path() / "co.mervale.velto";
    prepare_dictation_data(data_, [&](settings::AppSettings& s) {
      // One stream for every dictation: each records at once, and nothing comes out of the speakers.
      s.always_on_microphone = true;
      s.mute_while_recording = false;
      s.recording_retention_period = settings::RecordingRetentionPeriod::Never;
      if (settings) settings(s);
    });
    target_ = focus_testing::FocusTarget::start(bus_->client_environment(), "entry");
    velto_ = std::make_unique<VeltoChild>(data_, root_.path() / "console.txt");
    auto env = bus_->client_environment();
    env["XDG_DATA_HOME"] = root_.path().string();
    env["XDG_CONFIG_HOME"] = (root_.path() / "config").string();
    env["XDG_CACHE_HOME"] = (root_.path() / "cache").string();
    env["VELTO_LOG"] = "debug";
    // The application's own windows stay off the accessibility bus; it only asks it.
    env["NO_AT_BRIDGE"] = "1";
    if (target_ && target_->wait_for("focused entry", 20s))
      velto_->start(env, {"--debug", "--start-hidden"});  // hidden: the entry keeps the focus
  }
  ~PasteDesk() {
    if (velto_) velto_->stop();
  }

  // Why the test cannot run here; empty when it can.
  const std::string& skip() const { return skip_; }
  bool started() const { return velto_ && velto_->pid() > 0; }
  VeltoChild& velto() { return *velto_; }
  focus_testing::FocusTarget& entry() { return *target_; }
  const fs::path& data() const { return data_; }
  // Waits until the log holds `line` at least `n` times.
  bool reaches(const std::string& line, size_t n, std::chrono::milliseconds timeout = 30s) {
    return eventually([&] { return occurrences(velto_->log(), line) >= n; }, timeout, std::chrono::milliseconds(20));
  }
  // Waits until the entry holds the transcript of every dictation so far, `n` of them, and the
  // paste has let go of its keys (the chord's modifier comes up a moment after the text lands).
  bool landed(size_t n) {
    std::string expected;
    const bool saved = reaches("Saved history entry with id", n) && !(expected = all_transcripts(data_)).empty();
    return saved && eventually([&] { return entry_text(*target_) == expected; }, 30s, std::chrono::milliseconds(20)) &&
           reaches("Text pasted successfully", n);
  }

 private:
  platform::audio::testing::PrivateSoundServer sound_;
  testing_support::TempDir root_;
  std::unique_ptr<testing_support::PrivateSessionBus> bus_;
  std::unique_ptr<focus_testing::FocusTarget> target_;
  std::unique_ptr<VeltoChild> velto_;
  fs::path data_;
  std::string skip_;
};

class DesktopPaste : public x11_testing::X11Suite {
 protected:
  // One way of letting go of a shortcut's keys: the key at `first` comes up at once, the others
  // together `gap_ms` later by the X server's own timer, or, with no gap, held until the
  // dictation's text is about to be pasted and let go 300 ms after that.
  struct Release {
    size_t first;
    std::optional<int> gap_ms;
  };
  struct Binding {
    std::string text;
    std::vector<uint16_t> keys;  // evdev codes, pressed in this order
    std::vector<Release> releases;
  };

  // Every release of every binding, one push-to-talk dictation each, under one implementation.
  void releases_land(KeyboardImplementation impl, const std::vector<Binding>& bindings) {
    for (const Binding& b : bindings) {
      SCOPED_TRACE(std::string(settings::to_text(impl)) + " " + b.text);
      PasteDesk desk(display(), [&](settings::AppSettings& s) {
        s.keyboard_implementation = impl;
        s.bindings["transcribe"].current_binding = b.text;
        s.shortcut_activation = settings::ShortcutActivation::PushToTalk;
      });
      if (!desk.skip().empty()) GTEST_SKIP() << desk.skip();
      ASSERT_TRUE(desk.started());
      ASSERT_TRUE(desk.velto().logged("Shortcuts initialized successfully", 60s)) << desk.velto().log();
      auto keys = x11_testing::XTestKeyboard::open(display());
      ASSERT_TRUE(keys);
      size_t n = 0;
      for (const Release& r : b.releases) {
        SCOPED_TRACE(::testing::Message()
                     << "key " << b.keys[r.first] << " let go first, the others "
                     << (r.gap_ms ? std::to_string(*r.gap_ms) + " ms later" : std::string("once the paste begins")));
        ++n;
        for (uint16_t k : b.keys) keys->press(k);
        // Held while the microphone records, as while speaking.
        ASSERT_TRUE(desk.reaches("TranscribeAction::start called for binding: transcribe", n) &&
                    desk.reaches("Microphone is receiving samples", n))
            << desk.velto().log();
        keys->release(b.keys[r.first]);
        if (!r.gap_ms) {
          ASSERT_TRUE(desk.reaches("Using paste method:", n)) << desk.velto().log();
        }
        bool first_of_rest = true;
        for (size_t i = 0; i < b.keys.size(); ++i) {
          if (i == r.first) continue;
          keys->release_after(b.keys[i], std::chrono::milliseconds(first_of_rest ? r.gap_ms.value_or(300) : 0));
          first_of_rest = false;
        }
        EXPECT_TRUE(desk.landed(n)) << "the entry holds: " << entry_text(desk.entry()) << "\n" << desk.velto().log();
        if (HasFailure()) return;
      }
      const int status = desk.velto().stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << desk.velto().console();
    }
  }

  // Each key let go first, the others at once, a moment later, a while later, or only once the
  // paste begins.
  static std::vector<Release> every_order(size_t keys, std::vector<std::optional<int>> gaps) {
    std::vector<Release> out;
    for (size_t first = 0; first < keys; ++first)
      for (auto gap : gaps) out.push_back({first, gap});
    return out;
  }
};

TEST_F(DesktopPaste, TextLandsInEveryReleaseOrderWithTheKeyboardHook) {
  releases_land(KeyboardImplementation::NodraKeys,
                {{"option+space", {KEY_LEFTALT, KEY_SPACE}, every_order(2, {0, 30, 300, std::nullopt})},
                 {"ctrl+option+space", {KEY_LEFTCTRL, KEY_LEFTALT, KEY_SPACE}, every_order(3, {30, std::nullopt})},
                 // Swallowed for its own side only; and a modifier alone, which is never grabbed.
                 {"ctrl_right+k", {KEY_RIGHTCTRL, KEY_K}, every_order(2, {0, std::nullopt})},
                 {"option", {KEY_LEFTALT}, {{0, 0}}}});
}

TEST_F(DesktopPaste, TextLandsInEveryReleaseOrderWithTheShellShortcuts) {
  releases_land(KeyboardImplementation::Shell,
                {{"option+space", {KEY_LEFTALT, KEY_SPACE}, every_order(2, {0, 30, 300, std::nullopt})},
                 {"ctrl+option+space", {KEY_LEFTCTRL, KEY_LEFTALT, KEY_SPACE}, every_order(3, {30, std::nullopt})}});
}

// A run killed while its paste borrows the user's clipboard: the window the text went to never
// asks for it, so the clipboard waits to be put back, and the kill comes in that wait. The run's
// clipboard keeper gives the user's clipboard back at once; should the keeper die too, the next
// start gives it back, and holds it, kept on disk, until another program takes the clipboard.
TEST_F(DesktopPaste, TheClipboardAKilledPasteBorrowedComesBackAtOnceAndAtTheNextStart) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data, [](settings::AppSettings& s) {
    s.always_on_microphone = true;
    s.mute_while_recording = false;
  });
  // The user's window, and what the user last copied (in two formats).
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);
  window->set_read_on_paste(false);
  window->copy({{"UTF8_STRING", "what the user copied"}, {"text/html", "<b>what the user copied</b>"}});
  const auto env = desktop_child_env(root.path(), display(), "unix:path=/nonexistent");
  const fs::path kept = data / "clipboard_backup.cbor";
  auto users_clipboard = [&] {
    return window->clipboard_text() == std::optional<std::string>("what the user copied") &&
           window->clipboard_format("text/html") == std::optional<std::string>("<b>what the user copied</b>");
  };
  {
    VeltoChild velto(data, root.path() / "console.txt");
    velto.start(env, {"--debug", "--start-hidden"});
    ASSERT_TRUE(velto.logged("Signal handlers registered", 60s)) << velto.log();
    velto.signal(SIGUSR2);
    ASSERT_TRUE(velto.logged("Microphone is receiving samples")) << velto.log();
    velto.signal(SIGUSR2);
    // The chord went out; the clipboard is the paste's until the text is asked for.
    ASSERT_TRUE(velto.logged("Text pasted successfully")) << velto.log();
    EXPECT_TRUE(window->wait_for_pastes(1));
    EXPECT_NE(window->clipboard_text(), std::optional<std::string>("what the user copied"));
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto keeper = pid_in_log([&] { return velto.log(); }, kClipboardKeeperStarted);
    ASSERT_TRUE(keeper) << velto.log();
    velto.signal(SIGKILL);
    (void)velto.wait_for_exit(30s);
    // The paste's text went with the process that served it; the keeper took over.
    EXPECT_TRUE(velto.logged("The clipboard keeper holds the clipboard Velto held", 60s)) << velto.log();
    EXPECT_TRUE(eventually(users_clipboard, 60s)) << velto.log();
    ASSERT_TRUE(kill_clipboard_keeper(*keeper, display()));
  }
  EXPECT_EQ(window->clipboard_text(), std::nullopt);
  {
    VeltoChild velto(data, root.path() / "console2.txt");
    velto.start(env, {"--debug", "--start-hidden"});
    ASSERT_TRUE(velto.logged("Put back the clipboard that an earlier run had borrowed", 60s)) << velto.log();
    EXPECT_TRUE(users_clipboard());
    EXPECT_TRUE(fs::exists(kept));
    const int status = velto.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << velto.console();
  }
  // That run's keeper holds it now, until another program copies.
  EXPECT_TRUE(eventually(
      [&] {
        return occurrences(read_text(data / "logs" / "velto.log"), "The clipboard keeper holds the clipboard Velto held") ==
               2;
      },
      60s));
  EXPECT_TRUE(eventually(users_clipboard, 60s));
  window->copy({{"UTF8_STRING", "copied later"}});
  EXPECT_TRUE(eventually([&] { return !fs::exists(data / "clipboard_kept.cbor"); }, 30s));
  EXPECT_FALSE(fs::exists(kept));
}

// The process's open descriptors, by what they are ("anon_inode:[eventfd]", "socket:", ...).
std::map<std::string, int> descriptors(pid_t pid) {
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::string target = fs::read_symlink(fd.path(), ec).string();
    if (ec) continue;
    if (auto bracket = target.find(":["); bracket != std::string::npos && target.rfind("anon_inode", 0) != 0)
      target = target.substr(0, bracket + 1);
    kinds[target]++;
  }
  return kinds;
}

// The descriptors the run holds, without the system's own files: the web engine's memory
// watch reads /proc and the cgroup's /sys files (seven of them) now and then, so a count taken
// while it reads would hold them all at once. A dictation's own files are elsewhere.
int total(const std::map<std::string, int>& kinds) {
  int n = 0;
  for (const auto& [kind, count] : kinds)
    if (kind.rfind("/proc/", 0) != 0 && kind.rfind("/sys/", 0) != 0) n += count;
  return n;
}

TEST_F(DesktopPaste, TwentyDictationsLeaveNoDescriptorBehind) {
  PasteDesk desk(display(), {});
  if (!desk.skip().empty()) GTEST_SKIP() << desk.skip();
  ASSERT_TRUE(desk.started());
  ASSERT_TRUE(desk.velto().logged("Signal handlers registered", 60s)) << desk.velto().log();
  std::map<std::string, int> after_warm_up;
  for (size_t n = 1; n <= 20; ++n) {
    SCOPED_TRACE(n);
    desk.velto().signal(SIGUSR2);
    ASSERT_TRUE(desk.reaches("Microphone is receiving samples", n)) << desk.velto().log();
    desk.velto().signal(SIGUSR2);
    ASSERT_TRUE(desk.landed(n)) << "the entry holds: " << entry_text(desk.entry()) << "\n" << desk.velto().log();
    // The first dictations start what stays for the whole run: the engine's worker, its pipes,
    // the delivery's connections.
    if (n == 3) after_warm_up = descriptors(desk.velto().pid());
  }
  const auto after = descriptors(desk.velto().pid());
  // A descriptor left by each dictation would be 17 more of one kind. Files read now and then
  // (the performance snapshot's) may open once, later, and stay.
  for (const auto& [kind, count] : after) {
    auto before = after_warm_up.find(kind);
    EXPECT_LE(count, (before == after_warm_up.end() ? 0 : before->second) + 2) << kind;
  }
  EXPECT_LE(total(after), total(after_warm_up) + 10) << ::testing::PrintToString(after_warm_up) << "\nthen\n"
                                                     << ::testing::PrintToString(after);
}

}  // namespace
}  // namespace velto
