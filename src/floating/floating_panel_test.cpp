/*
 * Checks ensure_floating_window against a headless shell whose recorded calls show how often a
 * window was really created. The test thread acts as the main thread, so work queued from another
 * thread runs only when the test calls drain(). The cases cover a direct call, a caller that
 * waits, a wait that runs out and a creation that fails.
 */
#include "floating/floating_panel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "support/log_capture.h"
#include "windows/testing/window_rig.h"

namespace velto::floating {
namespace {

using namespace std::chrono_literals;
using windows::testing::WindowRig;

// rfind with position 0 can match only at the start, so this counts the calls that begin with
// `prefix`.
size_t count_calls(const shell::HeadlessShell& shell, const std::string& prefix) {
  auto calls = shell.calls();
  return size_t(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

TEST(FloatingPanels, OnTheMainThreadThePanelIsMadeAtOnceAndOnlyOnce) {
  WindowRig r;
  // Accessory differs from the rig's initial Regular, so the last check shows that the earlier
  // policy came back, not a default.
  ASSERT_TRUE(r.shell.set_activation_policy(shell::ActivationPolicy::Accessory).ok());
  EXPECT_TRUE(ensure_floating_window(r.app, "dictation_card", "src/notetaker/card.html", 360, 112));
  // The different size would show if the second call touched the existing window.
  EXPECT_TRUE(ensure_floating_window(r.app, "dictation_card", "src/notetaker/card.html", 500, 500));
  EXPECT_EQ(count_calls(r.shell, "create_window dictation_card"), 1u);
  auto w = r.shell.window("dictation_card");
  ASSERT_TRUE(w);
  // Hidden at (0, 0) with the first call's size; never focusable.
  EXPECT_FALSE(w->visible);
  EXPECT_EQ(w->x, 0);
  EXPECT_EQ(w->y, 0);
  EXPECT_EQ(w->spec.width, 360);
  EXPECT_EQ(w->spec.height, 112);
  EXPECT_EQ(w->spec.title, "Velto");
  EXPECT_TRUE(w->spec.floating);
  EXPECT_FALSE(w->spec.focusable);
  EXPECT_FALSE(w->spec.decorations);
  EXPECT_TRUE(w->spec.transparent);
  EXPECT_EQ(r.shell.activation_policy(), shell::ActivationPolicy::Accessory);
}

TEST(FloatingPanels, AnotherThreadWaitsForTheMainThread) {
  WindowRig r;
  auto created = std::async(std::launch::async, [&] {
    return ensure_floating_window(r.app, "notetaker_popup", "src/notetaker/popup.html", 420, 64);
  });
  // The test thread is the main thread: it runs the queued creation.
  while (created.wait_for(1ms) != std::future_status::ready) r.shell.drain();
  EXPECT_TRUE(created.get());
  EXPECT_TRUE(r.shell.window("notetaker_popup"));
}

TEST(FloatingPanels, AMainThreadThatDoesNotAnswerInTimeGivesNothing) {
  WindowRig r;
  r.app.main_thread_wait = 0ms;
  auto created = std::async(std::launch::async, [&] {
    return ensure_floating_window(r.app, "notetaker_widget", "src/notetaker/widget.html", 84, 26);
  });
  // get() returns before the first drain, so the creation cannot have run yet.
  EXPECT_FALSE(created.get());
  // The creation still runs later; the next call finds the window.
  r.shell.drain();
  EXPECT_TRUE(ensure_floating_window(r.app, "notetaker_widget", "src/notetaker/widget.html", 84, 26));
  // One creation in all: the late one from the queue, with none added by the second call.
  EXPECT_EQ(count_calls(r.shell, "create_window notetaker_widget"), 1u);
}

TEST(FloatingPanels, AWindowThatCannotBeBuiltIsLoggedAndGivesNothing) {
  WindowRig r;
  r.shell.fail_create_window = true;
  r.app.portable_dir = "/portable/Data";
  testing_support::LogCapture log;
  EXPECT_FALSE(ensure_floating_window(r.app, "dictation_card", "src/notetaker/card.html", 360, 112));
  EXPECT_TRUE(log.contains("Could not create the dictation_card panel: create_window dictation_card failed"));
  EXPECT_EQ(r.shell.activation_policy(), shell::ActivationPolicy::Regular);
  EXPECT_EQ(floating_panel_spec("x", "p", 1, 1, r.app.portable_dir).data_directory, "/portable/Data/webview");
}

}  // namespace
}  // namespace velto::floating
