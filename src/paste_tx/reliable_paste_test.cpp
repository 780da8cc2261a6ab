/*
 * Drives reliable paste through clipboard::paste_text, the way a caller reaches it, and checks the
 * keys sent, the clipboard afterwards and the log lines that tell which path settled the paste.
 * Most tests use Bench, with a fake clipboard and simulator, and play the target by reading the
 * clipboard themselves. Since a watcher thread settles the paste, they call wait_settled before
 * looking at the result. The last test repeats the main paths against a real X11 window.
 */
#include "paste_tx/reliable_paste.h"

#include <gtest/gtest.h>

#include <thread>

#include "clipboard/paste.h"
#include "platform/clipboard/fake_clipboard.h"
#include "platform/input/fake_input_simulator.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace velto::paste_tx {
namespace {

using clipboard::DeliveryContext;
using platform::clipboard::FakeClipboard;
using platform::input::FakeInputSimulator;
using settings::ClipboardHandling;
using settings::PasteMethod;

// The longest limit is 150 ms, so the tests that wait for a timeout stay quick.
constexpr ReliablePasteTiming kFast{std::chrono::milliseconds(2), std::chrono::milliseconds(40),
                                    std::chrono::milliseconds(150), std::chrono::milliseconds(60)};

using testing_support::eventually;

// Waits until no promise is pending, so one test's promise never reaches the next.
void wait_settled() {
  // No current promise counts as settled. One that is still current is asked for `settled`, not
  // `finished`, which is set before the clipboard is restored. A failed ASSERT here leaves this
  // helper, not the test that called it.
  ASSERT_TRUE(eventually([] {
    auto p = current_paste_promise();
    if (!p) return true;
    std::lock_guard lock(p->mu);
    return p->settled;
  }));
}

// A context wired to fakes, with "previous" as the user's clipboard. get_settings captures `this`,
// so a Bench must stay where it was built; in return, a test can change `settings` after
// construction and the next paste sees it.
struct Bench {
  settings::AppSettings settings;
  std::shared_ptr<FakeClipboard> clip = std::make_shared<FakeClipboard>();
  std::shared_ptr<platform::input::InputSimulatorState> input = std::make_shared<platform::input::InputSimulatorState>();
  FakeInputSimulator* sim;
  DeliveryContext ctx;

  Bench() {
    auto fake = std::make_unique<FakeInputSimulator>();
    // A plain pointer for reading the events; the simulator is owned by `input` and lives as long
    // as that state does.
    sim = fake.get();
    input->simulator = std::move(fake);
    clip->items = {{"UTF8_STRING", "previous"}};
    settings.reliable_paste = true;
    ctx.get_settings = [this] { return settings; };
    ctx.clipboard = clip;
    ctx.input = input;
    // The pause after the chord takes no time here, so paste_text returns before the quiet period
    // has run.
    ctx.sleep = [](std::chrono::milliseconds) {};
    install_reliable_paste(ctx, kFast);
  }
  // A watcher holds a copy of ctx that points back into this Bench, so the members must not go
  // away before it has settled.
  ~Bench() { wait_settled(); }
  // Looks at the first format alone, and needs a clipboard that is not empty.
  std::string clip_text() { return clip->read_formats(1 << 20).value().front().data; }
};

TEST(ReliablePasteTest, SettlesAfterReadsGoQuietThenSubmitsAndRestores) {
  testing_support::LogCapture logs;
  Bench b;
  b.settings.auto_submit = true;
  ASSERT_TRUE(clipboard::paste_text("dictated", b.ctx).ok());
  EXPECT_EQ(b.sim->events, (std::vector<std::string>{"down Control", "click 55", "up Control"}));
  // The target reads the text a few times.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.clip->read_text().value(), "dictated");
  wait_settled();
  EXPECT_EQ(b.clip_text(), "previous");
  // The submit key comes from settling, not from paste_text: the events above ended with the
  // chord.
  EXPECT_EQ(b.sim->events.back(), "up Return");
  EXPECT_TRUE(logs.contains("[reliable-paste] published transcript as lazy promise (changeCount "));
  EXPECT_TRUE(logs.contains("[reliable-paste] paste chord sent (CtrlV)"));
  EXPECT_TRUE(logs.contains("ms after chord"));
  EXPECT_TRUE(logs.contains("[reliable-paste] settling: reads went quiet"));
  EXPECT_TRUE(logs.contains("[reliable-paste] restored previous clipboard"));
}

// With no read to start a quiet period, the overall limit is what settles the paste. The submit
// key stays out although auto_submit is on.
TEST(ReliablePasteTest, NoReadRestoresWithoutSubmitKey) {
  testing_support::LogCapture logs;
  Bench b;
  b.settings.auto_submit = true;
  ASSERT_TRUE(clipboard::paste_text("unread", b.ctx).ok());
  wait_settled();
  EXPECT_EQ(b.clip_text(), "previous");
  EXPECT_EQ(b.sim->events.size(), 3u);  // the chord only
  EXPECT_TRUE(logs.contains("[reliable-paste] settling: no read within timeout, restoring anyway"));
}

TEST(ReliablePasteTest, ReadBeforeTheChordDoesNotCount) {
  testing_support::LogCapture logs;
  Bench b;
  b.settings.auto_submit = true;
  // Makes the fake read the text while it is being published. The time is recorded, but chord_at
  // is not set yet, so the read is neither logged nor counted, and the paste ends like one that
  // nobody read.
  b.clip->read_on_publish = true;
  ASSERT_TRUE(clipboard::paste_text("seen early", b.ctx).ok());
  wait_settled();
  EXPECT_EQ(b.sim->events.size(), 3u);  // no submit key: the target never read it
  EXPECT_TRUE(logs.contains("[reliable-paste] settling: no read within timeout, restoring anyway"));
  EXPECT_FALSE(logs.contains("ms after chord"));
}

// The foreign copy marks the ownership as lost; the watcher then settles at its next poll, and the
// snapshot holding "previous" is dropped instead of written.
TEST(ReliablePasteTest, ExternalChangeIsLeftAlone) {
  testing_support::LogCapture logs;
  Bench b;
  ASSERT_TRUE(clipboard::paste_text("mine", b.ctx).ok());
  b.clip->external_copy("copied elsewhere");
  wait_settled();
  EXPECT_EQ(b.clip_text(), "copied elsewhere");
  EXPECT_TRUE(logs.contains("[reliable-paste] settling: clipboard ownership lost"));
  EXPECT_TRUE(logs.contains("[reliable-paste] clipboard changed externally; leaving it untouched"));
}

TEST(ReliablePasteTest, CopyToClipboardLeavesPlainText) {
  Bench b;
  b.settings.clipboard_handling = ClipboardHandling::CopyToClipboard;
  ASSERT_TRUE(clipboard::paste_text("keep me", b.ctx).ok());
  (void)b.clip->read_text();
  wait_settled();
  // A single plain format is left: neither the previous content nor the marker formats of the
  // promise remain beside it.
  EXPECT_EQ(b.clip->read_formats(1 << 20).value(), (std::vector<platform::clipboard::ClipboardItem>{{"UTF8_STRING", "keep me"}}));
  // The text is now ordinary clipboard content and no longer depends on the promise's provider.
  EXPECT_FALSE(b.clip->lazy_active);
}

TEST(ReliablePasteTest, FailedChordIsReportedAndClipboardComesBackAtOnce) {
  testing_support::LogCapture logs;
  Bench b;
  b.settings.auto_submit = true;
  // Lets the first key go through and fails on the second: Control goes down, then the click on V
  // fails, as the error below says.
  b.sim->fail_at = 1;
  b.sim->fail_message = "no XTest";
  auto r = clipboard::paste_text("lost?", b.ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to click V key: no XTest");
  // No wait is needed, because a failed chord is settled inside the call and no watcher is
  // started.
  EXPECT_EQ(b.clip_text(), "previous");  // before paste_text returned
  // A promise whose chord failed is never made the current one.
  EXPECT_EQ(current_paste_promise(), nullptr);
  EXPECT_TRUE(logs.contains("[reliable-paste] failed to send paste chord: Failed to click V key: no XTest"));
}

TEST(ReliablePasteTest, SecondPasteFinishesTheFirst) {
  Bench b;
  b.settings.auto_submit = true;
  b.settings.paste_method = PasteMethod::ShiftInsert;
  ASSERT_TRUE(clipboard::paste_text("first", b.ctx).ok());
  (void)b.clip->read_text();  // read at once, then a second paste before the quiet period ends
  // Keeps the first promise alive, as the second paste takes it out of the current slot.
  auto first = current_paste_promise();
  ASSERT_TRUE(clipboard::paste_text("second", b.ctx).ok());
  {
    std::lock_guard lock(first->mu);
    // Finished by the second publish itself, not by the first one's watcher, whose quiet period
    // had not passed.
    EXPECT_TRUE(first->finished);
  }
  // The first was read, so its submit key went out between the two chords.
  EXPECT_EQ(b.sim->events, (std::vector<std::string>{"down Shift", "down Insert", "up Insert", "up Shift", "down Return",
                                                     "up Return", "down Shift", "down Insert", "up Insert", "up Shift"}));
  wait_settled();
  EXPECT_EQ(b.clip_text(), "previous");  // the second snapshot saw the restored clipboard
}

// A clipboard that refuses the promise gives Unavailable before any key is sent, so paste_text can
// take its other path without pasting twice: the three events are one chord.
TEST(ReliablePasteTest, UnavailableFallsBackToChordPaste) {
  testing_support::LogCapture logs;
  Bench b;
  b.clip->fail_publish = true;
  ASSERT_TRUE(clipboard::paste_text("fallback", b.ctx).ok());
  EXPECT_TRUE(logs.contains("Reliable paste unavailable (declareTypes:owner: failed); falling back to legacy paste"));
  EXPECT_EQ(b.sim->events.size(), 3u);
  // This path makes no promise for wait_settled to watch, so the clipboard itself is polled.
  EXPECT_TRUE(eventually([&] { return b.clip_text() == "previous"; }));
}

class ReliablePasteX11Test : public x11_testing::X11Suite {};

// run_on_main is not set, so settling happens on the watcher thread.
TEST_F(ReliablePasteX11Test, PastesIntoARealWindowAndRestores) {
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);
  auto clip = platform::clipboard::open_x11_clipboard(display());
  ASSERT_TRUE(clip.ok());
  auto sim = platform::input::open_xtest_simulator(display());
  ASSERT_TRUE(sim.ok());
  settings::AppSettings settings;
  settings.reliable_paste = true;
  settings.auto_submit = true;
  DeliveryContext ctx;
  ctx.get_settings = [&] { return settings; };
  ctx.clipboard = clip.value();
  ctx.input = std::make_shared<platform::input::InputSimulatorState>();
  ctx.input->simulator = std::move(sim.value());
  install_reliable_paste(ctx, kFast);

  // Two formats, so that the restore is shown to bring back the whole content and not just its
  // text.
  window->copy({{"UTF8_STRING", "user's text"}, {"text/html", "<p>user's</p>"}});
  ASSERT_TRUE(clipboard::paste_text("Reliable text", ctx).ok());
  // The order matters: Return arrives after the text, as it is sent once the reads have gone
  // quiet.
  EXPECT_TRUE(window->wait_for([](const std::string& t) { return t == "Reliable text<Return>"; })) << window->text();
  wait_settled();
  EXPECT_EQ(window->clipboard_text(), "user's text");
  EXPECT_EQ(window->clipboard_format("text/html"), "<p>user's</p>");

  // A target that never asks for the text gets no submit key; the clipboard still comes back.
  window->set_read_on_paste(false);
  ASSERT_TRUE(clipboard::paste_text("never read", ctx).ok());
  // Also needed before the test ends: the watcher's copy of ctx refers to the local `settings`.
  wait_settled();
  // The second chord did reach the window, so the unchanged text comes from the missing read and
  // not from a lost key press.
  EXPECT_EQ(window->paste_count(), 2);
  EXPECT_EQ(window->text(), "Reliable text<Return>");
  EXPECT_EQ(window->clipboard_text(), "user's text");
}

}  // namespace
}  // namespace velto::paste_tx
