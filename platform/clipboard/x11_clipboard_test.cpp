#include <gtest/gtest.h>

#include <atomic>

#include "platform/clipboard/clipboard_service.h"
#include "platform/x11_testing/clipboard_helper.h"
#include "platform/x11_testing/x11_test_env.h"

// Xlib last: its macros (None, Bool, Status) collide with names in the headers above.
#include <X11/Xlib.h>

namespace velto::platform::clipboard {
namespace {

using x11_testing::ClipboardHelper;
using x11_testing::ReceiverWindow;

class X11ClipboardTest : public x11_testing::X11Suite {};

TEST_F(X11ClipboardTest, WriteIsReadByAnotherProgramAndBack) {
  auto other = ReceiverWindow::open(display());
  auto cb = open_x11_clipboard(display());
  ASSERT_TRUE(cb.ok()) << cb.error();
  auto& clip = *cb.value();
  ASSERT_TRUE(clip.write_text("héllo wörld").ok());
  EXPECT_EQ(other->clipboard_text(), "héllo wörld");
  EXPECT_EQ(other->clipboard_format("STRING"), "héllo wörld");
  EXPECT_EQ(clip.read_text().value(), "héllo wörld");

  other->copy({{"UTF8_STRING", "from elsewhere"}});
  EXPECT_EQ(clip.read_text().value(), "from elsewhere");
}

TEST_F(X11ClipboardTest, EveryFormatIsSavedAndRestored) {
  auto other = ReceiverWindow::open(display());
  auto cb = open_x11_clipboard(display());
  ASSERT_TRUE(cb.ok());
  auto& clip = *cb.value();
  const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 16);
  other->copy({{"image/png", png}, {"text/html", "<b>rich</b>"}, {"UTF8_STRING", "plain"}});
  auto saved = clip.read_formats(1 << 20);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value(), (std::vector<ClipboardItem>{{"image/png", png}, {"text/html", "<b>rich</b>"}, {"UTF8_STRING", "plain"}}));

  // Formats past the size cap are left out, the rest kept.
  auto capped = clip.read_formats(12);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped.value(), (std::vector<ClipboardItem>{{"text/html", "<b>rich</b>"}}));

  ASSERT_TRUE(clip.write_text("temporary").ok());
  ASSERT_TRUE(clip.write_formats(saved.value()).ok());
  EXPECT_EQ(other->clipboard_format("image/png"), png);
  EXPECT_EQ(other->clipboard_format("text/html"), "<b>rich</b>");
  EXPECT_EQ(other->clipboard_text(), "plain");
}

TEST_F(X11ClipboardTest, ClearAndEmptyReads) {
  auto other = ReceiverWindow::open(display());
  auto cb = open_x11_clipboard(display());
  auto& clip = *cb.value();
  ASSERT_TRUE(clip.write_text("x").ok());
  ASSERT_TRUE(clip.clear().ok());
  EXPECT_EQ(other->clipboard_text(), std::nullopt);
  EXPECT_EQ(clip.read_text().error(), kNotAvailable);
  auto formats = clip.read_formats(1024);
  ASSERT_TRUE(formats.ok());
  EXPECT_TRUE(formats.value().empty());
  other->copy({{"image/png", "png-bytes"}});
  EXPECT_EQ(clip.read_text().error(), kNotAvailable);
}

TEST_F(X11ClipboardTest, LazyTextCountsReadsAndNoticesOwnerChange) {
  auto other = ReceiverWindow::open(display());
  auto cb = open_x11_clipboard(display());
  auto& clip = *cb.value();
  std::atomic<int> reads{0};
  std::atomic<bool> lost{false};
  LazyText lazy{"lazy text", {"org.nspasteboard.TransientType"}, [&] { ++reads; }, [&] { lost = true; }};
  auto count = clip.publish_lazy_text(lazy);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count.value(), clip.change_count());
  EXPECT_EQ(reads.load(), 0);
  EXPECT_EQ(other->clipboard_text(), "lazy text");
  EXPECT_EQ(other->clipboard_text(), "lazy text");
  EXPECT_EQ(reads.load(), 2);
  EXPECT_EQ(other->clipboard_format("org.nspasteboard.TransientType"), "");
  other->copy({{"UTF8_STRING", "mine now"}});
  // The loss arrives on the service thread; a read through it orders after the event.
  EXPECT_EQ(clip.read_text().value(), "mine now");
  EXPECT_TRUE(lost.load());
  EXPECT_GT(clip.change_count(), count.value());
}

TEST_F(X11ClipboardTest, RequestorThatVanishesBeforeTheAnswerIsSurvived) {
  // Opened first so that the vanishing window's id is not handed out again to this one.
  auto other = ReceiverWindow::open(display());
  auto cb = open_x11_clipboard(display());
  ASSERT_TRUE(cb.ok()) << cb.error();
  auto& clip = *cb.value();
  ASSERT_TRUE(clip.write_text("kept").ok());

  // A program asks for the clipboard and destroys its window in the same breath, so the
  // answer goes to a window that no longer exists.
  Display* dpy = XOpenDisplay(display().c_str());
  ASSERT_NE(dpy, nullptr);
  Window gone = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XConvertSelection(dpy, XInternAtom(dpy, "CLIPBOARD", False), XInternAtom(dpy, "UTF8_STRING", False),
                    XInternAtom(dpy, "GONE", False), gone, CurrentTime);
  XDestroyWindow(dpy, gone);
  XCloseDisplay(dpy);

  EXPECT_EQ(other->clipboard_text(), "kept");
  EXPECT_EQ(clip.read_text().value(), "kept");
}

// A clipboard taken at a stamp comes back to whoever has that stamp (another connection of this
// application, or its keeper after it) only while nobody else has taken the clipboard since,
// even a program that has ended since; what holds it then learns when another program takes it,
// and not when the application writes over it itself.
TEST_F(X11ClipboardTest, AClipboardHeldAtAStampComesBackOnlyIfNobodyTookItSince) {
  const std::vector<ClipboardItem> users = {{"UTF8_STRING", "the user's"}, {"text/html", "<b>the user's</b>"}};
  enum class Since { Nothing, ACopy, ACopyWhoseProgramEnded };
  struct Case {
    const char* what;
    Since since;
    bool back;
  } cases[] = {
      {"nothing since", Since::Nothing, true},
      {"a copy since", Since::ACopy, false},
      {"a copy from a program that has ended since", Since::ACopyWhoseProgramEnded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto other = ReceiverWindow::open(display());
    uint64_t stamp = 0;
    {
      // The run that held it ends, its connection with it.
      auto run = open_x11_clipboard(display());
      ASSERT_TRUE(run.ok()) << run.error();
      auto now = run.value()->now_stamp();
      ASSERT_TRUE(now.ok()) << now.error();
      stamp = now.value();
      ASSERT_TRUE(run.value()->hold_formats(users, {stamp, {}}).ok());
      EXPECT_EQ(run.value()->owner_stamp(), stamp);
    }
    EXPECT_EQ(other->clipboard_text(), std::nullopt);
    auto keeper = open_x11_clipboard(display());
    ASSERT_TRUE(keeper.ok()) << keeper.error();
    // A copy since is later by the server's clock, which counts milliseconds.
    while (keeper.value()->now_stamp().value() == stamp) {
    }
    std::unique_ptr<ClipboardHelper> copied;
    if (c.since != Since::Nothing) {
      copied = ClipboardHelper::copy(display(), {{"UTF8_STRING", "newer"}});
      ASSERT_TRUE(copied);
    }
    if (c.since == Since::ACopyWhoseProgramEnded) copied.reset();
    const auto before = other->clipboard_text();
    std::atomic<int> lost{0};
    auto held = keeper.value()->hold_formats(users, {stamp, [&] { ++lost; }});
    EXPECT_EQ(held.ok(), c.back) << (held.ok() ? "" : held.error());
    if (!c.back) {
      EXPECT_EQ(held.code(), ErrorCode::Busy);
      EXPECT_EQ(other->clipboard_text(), before);
      EXPECT_EQ(keeper.value()->owner_stamp(), 0u);
      continue;
    }
    EXPECT_EQ(keeper.value()->owner_stamp(), stamp);
    EXPECT_EQ(other->clipboard_text(), "the user's");
    EXPECT_EQ(other->clipboard_format("text/html"), "<b>the user's</b>");
    // Its own writes are not a loss; another program's copy is, once.
    ASSERT_TRUE(keeper.value()->hold_formats(users, {stamp, [&] { ++lost; }}).ok());
    EXPECT_EQ(lost.load(), 0);
    other->copy({{"UTF8_STRING", "later"}});
    EXPECT_EQ(keeper.value()->read_text().value(), "later");
    EXPECT_EQ(lost.load(), 1);
    EXPECT_EQ(keeper.value()->owner_stamp(), 0u);
  }
  // The application's own later take counts as one since, too: the server would keep it.
  auto other = ReceiverWindow::open(display());
  auto cb = open_x11_clipboard(display());
  ASSERT_TRUE(cb.ok()) << cb.error();
  const uint64_t stamp = cb.value()->now_stamp().value();
  ASSERT_TRUE(cb.value()->hold_formats(users, {stamp, {}}).ok());
  // Later by the server's clock, which counts milliseconds.
  while (cb.value()->now_stamp().value() == stamp) {
  }
  ASSERT_TRUE(cb.value()->write_text("written later").ok());
  EXPECT_GT(cb.value()->owner_stamp(), stamp);
  EXPECT_EQ(cb.value()->hold_formats(users, {stamp, {}}).code(), ErrorCode::Busy);
  EXPECT_EQ(other->clipboard_text(), "written later");
}

// An ending application hands what it holds to the clipboard manager, which fetches every
// format with one MULTIPLE request and then holds them itself; without a manager, or with
// nothing held, there is no handover.
TEST_F(X11ClipboardTest, TheClipboardManagerTakesWhatTheApplicationHolds) {
  auto other = ReceiverWindow::open(display());
  auto cb = open_x11_clipboard(display());
  ASSERT_TRUE(cb.ok()) << cb.error();
  auto& clip = *cb.value();
  EXPECT_EQ(clip.hand_over_to_manager(std::chrono::seconds(5)).code(), ErrorCode::NotFound);
  ASSERT_TRUE(clip.write_formats({{"UTF8_STRING", "kept"}, {"text/html", "<i>kept</i>"}}).ok());
  EXPECT_EQ(clip.hand_over_to_manager(std::chrono::seconds(5)).code(), ErrorCode::NotFound);

  auto manager = ClipboardHelper::manager(display());
  ASSERT_TRUE(manager);
  auto handed = clip.hand_over_to_manager(std::chrono::seconds(20));
  ASSERT_TRUE(handed.ok()) << handed.error() << "\n" << ::testing::PrintToString(manager->lines());
  EXPECT_TRUE(manager->wait_for("saved UTF8_STRING kept"));
  EXPECT_TRUE(manager->wait_for("saved text/html <i>kept</i>"));
  EXPECT_TRUE(manager->wait_for("holding"));
  cb.value().reset();
  EXPECT_EQ(other->clipboard_text(), "kept");
  EXPECT_EQ(other->clipboard_format("text/html"), "<i>kept</i>");
}

}  // namespace
}  // namespace velto::platform::clipboard
