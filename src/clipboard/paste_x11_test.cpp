// Delivery into a real X client window on a private Xvfb server.
#include <gtest/gtest.h>

#include "clipboard/clipboard_snapshot.h"
#include "clipboard/paste.h"
#include "platform/x11_testing/x11_test_env.h"

namespace velto::clipboard {
namespace {

using settings::ClipboardHandling;
using settings::PasteMethod;
using x11_testing::ReceiverWindow;

class PasteX11Test : public x11_testing::X11Suite {
 protected:
  void SetUp() override {
    X11Suite::SetUp();
    if (IsSkipped()) return;
    window_ = ReceiverWindow::open(display());
    ASSERT_TRUE(window_);
    auto clip = platform::clipboard::open_x11_clipboard(display());
    ASSERT_TRUE(clip.ok()) << clip.error();
    ctx_.clipboard = clip.value();
    auto sim = platform::input::open_xtest_simulator(display());
    ASSERT_TRUE(sim.ok()) << sim.error();
    ctx_.input = std::make_shared<platform::input::InputSimulatorState>();
    ctx_.input->simulator = std::move(sim.value());
    settings_.paste_delay_after_ms = 50;
    ctx_.get_settings = [this] { return settings_; };
  }

  // A restore left running would reach into the next test's clipboard on the same display.
  void TearDown() override {
    if (ctx_.clipboard) finish_clipboard_restores(ctx_);
    EXPECT_FALSE(clipboard_borrowed(ctx_));
  }

  bool window_shows(const std::string& want) {
    return window_->wait_for([&](const std::string& t) { return t == want; });
  }
  // The owner answers each request in its own time (slowly under a sanitizer on a busy machine),
  // so a read is retried until it gives the wanted value or three seconds have passed.
  template <typename Read, typename Want>
  static bool becomes(const Read& read, const Want& want) {
    for (int i = 0; i < 300; ++i) {
      if (read() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool clipboard_becomes(const std::optional<std::string>& want) {
    return becomes([&] { return window_->clipboard_text(); }, want);
  }

  settings::AppSettings settings_;
  DeliveryContext ctx_;
  std::unique_ptr<ReceiverWindow> window_;
};

TEST_F(PasteX11Test, ChordPastesAndRestoresEveryFormat) {
  window_->copy({{"UTF8_STRING", "user's text"}, {"text/html", "<b>user's</b>"}});
  for (auto method : {PasteMethod::CtrlV, PasteMethod::ShiftInsert, PasteMethod::CtrlShiftV}) {
    settings_.paste_method = method;
    ASSERT_TRUE(paste_text("Grüße, world ", ctx_).ok());
    // Each paste puts back what the user had, rich text included, once its delay has passed.
    EXPECT_TRUE(clipboard_becomes("user's text")) << static_cast<int>(method);
    EXPECT_TRUE(becomes([&] { return window_->clipboard_format("text/html"); }, std::string("<b>user's</b>")))
        << window_->clipboard_format("text/html").value_or("(no html)");
  }
  EXPECT_TRUE(window_shows("Grüße, world Grüße, world Grüße, world ")) << window_->text();
}

TEST_F(PasteX11Test, AWindowThatReadsLateStillGetsThePastedText) {
  window_->copy({{"UTF8_STRING", "user's text"}});
  // No delay after the chord: the window asks for the text only once it has the chord, later
  // than the clipboard would come back on a delay alone (as on a busy machine).
  settings_.paste_delay_after_ms = 0;
  window_->set_read_on_paste(false);
  ASSERT_TRUE(paste_text("late reader", ctx_).ok());
  ASSERT_TRUE(window_->wait_for_pastes(1));
  EXPECT_EQ(window_->clipboard_text(), "late reader");
  // Once the text was read, the user's clipboard comes back.
  EXPECT_TRUE(clipboard_becomes("user's text"));
}

TEST_F(PasteX11Test, BackToBackPastesGiveBackTheUsersClipboard) {
  window_->copy({{"UTF8_STRING", "user's text"}});
  settings_.paste_delay_after_ms = 300;
  ASSERT_TRUE(paste_text("one ", ctx_).ok());
  ASSERT_TRUE(paste_text("two", ctx_).ok());
  EXPECT_TRUE(window_shows("one two")) << window_->text();
  // The second paste began while the first text was still on the clipboard: what comes back
  // after both is the user's, not the first text.
  EXPECT_TRUE(clipboard_becomes("user's text"));
}

TEST_F(PasteX11Test, TypingWithSubmitKey) {
  settings_.paste_method = PasteMethod::Direct;
  settings_.auto_submit = true;
  settings_.append_trailing_space = true;
  ASSERT_TRUE(paste_text("Привет, Velto!", ctx_).ok());
  EXPECT_TRUE(window_shows("Привет, Velto! <Return>")) << window_->text();
}

TEST_F(PasteX11Test, ClipboardOnlyDelivery) {
  settings_.paste_method = PasteMethod::None;
  settings_.clipboard_handling = ClipboardHandling::CopyToClipboard;
  settings_.auto_submit = true;
  ASSERT_TRUE(paste_text("only on the clipboard", ctx_).ok());
  EXPECT_EQ(window_->clipboard_text(), "only on the clipboard");
  EXPECT_EQ(window_->text(), "");
}

TEST_F(PasteX11Test, EmptyClipboardIsEmptyAgainAfterPaste) {
  window_->copy({{"UTF8_STRING", "x"}});
  ASSERT_TRUE(ctx_.clipboard->clear().ok());
  settings_.paste_method = PasteMethod::CtrlV;
  ASSERT_TRUE(paste_text("transient", ctx_).ok());
  EXPECT_TRUE(window_shows("transient"));
  EXPECT_TRUE(clipboard_becomes(std::nullopt));
}

}  // namespace
}  // namespace velto::clipboard
