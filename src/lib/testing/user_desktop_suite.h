#pragma once
// Suites whose tests run as on a user's session: the suite's own X display (at the size its
// SetUpTestSuite starts), and for each test a private sound server, a folder of the test's own
// (`root`) and a window manager, which frames, places and focuses windows as a desktop does. A test
// skips where one of them cannot be had here.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/audio/sound_server_fixture.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/temp_dir.h"

namespace velto::desktop_testing {

class UserDesktopSuite : public x11_testing::X11Suite {
 protected:
  void SetUp() override {
    X11Suite::SetUp();
    if (IsSkipped()) return;
    sound_.emplace();
    if (!sound_->running()) GTEST_SKIP() << "no private sound server here";
    std::string reason;
    wm_ = x11_testing::start_window_manager(display(), root.path() / "wm", &reason);
    if (!wm_) GTEST_SKIP() << reason;
  }

  testing_support::TempDir root;

 private:
  // Ended before `root`, which holds the window manager's home, is removed.
  std::optional<platform::audio::testing::PrivateSoundServer> sound_;
  std::unique_ptr<x11_testing::BackgroundProcess> wm_;
};

}  // namespace velto::desktop_testing
