/*
 * Drives the dictation state machine with hand-made instants and checks which starts and stops it
 * asks for, then runs the real thread body over a channel to check failure and shutdown. In the
 * state machine tests messages go straight into `handle`, and the expiry of a queued release is a
 * separate explicit call, so nothing sleeps and timing does not depend on the machine. The fake
 * runner takes the place of audio: it logs starts and stops in order and answers the recording
 * question from its own flag. Log texts are matched too, so rewording a quoted message means
 * changing its test.
 */
#include "transcription_coordinator/coordinator.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace velto::coordinator {
namespace {

using namespace std::chrono_literals;
using A = ShortcutActivation;

// Writes "start:<binding>" and "stop:<binding>" lines and leaves out the hotkey string, so
// expected lists speak of bindings alone. It has no lock: when another thread drives it, `calls`
// may be read only after that thread has finished.
class FakeRunner : public ActionRunner {
 public:
  // The one name without an action is "unknown"; both dictation bindings used below pass.
  bool has_action(const std::string& b) override { return b != "unknown"; }
  void start(const std::string& b, const std::string&) override {
    // Recorded before the throw, so a start that fails still shows up in `calls`. The throw also
    // skips the line that sets `active`.
    calls.push_back("start:" + b);
    if (throw_on_start) throw std::runtime_error("microphone exploded");
    active = begins_recording;
  }
  void stop(const std::string& b, const std::string&) override {
    calls.push_back("stop:" + b);
    active = false;
  }
  bool recording_active() override { return active; }

  std::vector<std::string> calls;
  // False imitates a start that returns normally although no recording began, unlike
  // `throw_on_start`, where the call itself fails.
  bool begins_recording = true;
  bool active = false;
  bool throw_on_start = false;
};

// One step of a scenario: a message at an offset from t0, or the expiry of the pending release.
struct Step {
  // Milliseconds after t0, used for messages only: resolving a release takes no instant, so the
  // offset of an expiry step merely helps the reader. Steps run in vector order and nothing sorts
  // them by this value.
  int at_ms;
  std::optional<CoordinatorMessage> message;  // none: resolve the pending release
};

// The binding id doubles as the hotkey string. Presses are real unless `synthetic` is set, so a
// scenario has to space them beyond the 30 ms debounce window unless that window is what it tests.
Step press(int at, const char* b, A act, int threshold_ms = 0, bool synthetic = false) {
  return {at, InputMessage{b, b, true, act, std::chrono::milliseconds(threshold_ms), synthetic}};
}
Step release(int at, const char* b, A act, int threshold_ms = 0) {
  return {at, InputMessage{b, b, false, act, std::chrono::milliseconds(threshold_ms), false}};
}
Step expire(int at) { return {at, std::nullopt}; }
Step finished(int at) { return {at, ProcessingFinishedMessage{}}; }
Step cancel(int at) { return {at, CancelMessage{}}; }

// `calls` is compared as a whole and in order, so an extra stop fails just as a missing start
// does. The final stage does not tell a locked recording from an unlocked one; a scenario that
// cares adds another press or release and lets the calls show the difference.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> calls;
  const char* final_stage;  // "idle", "recording", "busy"
};

// "busy" is what remains once the other two are ruled out, so a stage added to the variant would
// be reported as busy until it gets its own test here.
const char* stage_name(const CoordinatorStage& s) {
  if (std::holds_alternative<IdleStage>(s)) return "idle";
  if (std::holds_alternative<RecordingStage>(s)) return "recording";
  return "busy";
}

void run(const Scenario& sc, FakeRunner& runner, CoordinatorCore& core) {
  Instant t0{};
  for (const auto& step : sc.steps) {
    if (step.message) {
      core.handle(*step.message, t0 + std::chrono::milliseconds(step.at_ms));
    } else {
      core.resolve_pending_release();
    }
  }
}

// Each row plays one sequence from idle. With a 500 ms threshold, a key pressed at 0 and released
// at 200 was held for less than the threshold, so it locks and the press at 1000 stops it;
// released at 800 it was a hold, and resolving that release stops at once. Rows that end in
// `finished` after a press made while busy show whether that press was kept: a third call, a
// start, means it was, and "idle" with two calls means it was forgotten.
TEST(CoordinatorCore, Scenarios) {
  const char* T = "transcribe";
  // The second binding takes part only as the interfering key: no expected list contains a start
  // or stop for it.
  const char* P = "transcribe_with_post_process";
  std::vector<Scenario> scenarios = {
      {"toggle: press starts, release ignored, next press stops",
       {press(0, T, A::Toggle), release(100, T, A::Toggle), press(500, T, A::Toggle)},
       {"start:transcribe", "stop:transcribe"},
       "busy"},
      {"real presses 20 ms apart: second debounced",
       {press(0, T, A::Toggle), press(20, T, A::Toggle)},
       {"start:transcribe"},
       "recording"},
      {"real presses 40 ms apart: both handled",
       {press(0, T, A::Toggle), press(40, T, A::Toggle)},
       {"start:transcribe", "stop:transcribe"},
       "busy"},
      {"synthetic presses are never debounced",
       {press(0, T, A::Toggle, 0, true), press(1, T, A::Toggle, 0, true)},
       {"start:transcribe", "stop:transcribe"},
       "busy"},
      {"hold_or_toggle tap locks on, next press stops",
       {press(0, T, A::HoldOrToggle, 500), release(200, T, A::HoldOrToggle, 500), expire(200),
        press(1000, T, A::HoldOrToggle, 500)},
       {"start:transcribe", "stop:transcribe"},
       "busy"},
      {"hold_or_toggle long hold stops on release",
       {press(0, T, A::HoldOrToggle, 500), release(800, T, A::HoldOrToggle, 500), expire(800)},
       {"start:transcribe", "stop:transcribe"},
       "busy"},
      {"push_to_talk: every release stops however short",
       {press(0, T, A::PushToTalk), release(5, T, A::PushToTalk), expire(5)},
       {"start:transcribe", "stop:transcribe"},
       "busy"},
      {"queued release then press of same key vanish",
       {press(0, T, A::PushToTalk), release(300, T, A::PushToTalk), press(301, T, A::PushToTalk)},
       {"start:transcribe"},
       "recording"},
      // The user lets go of one shortcut and at once presses the other: the first dictation still
      // ends with its key.
      {"another binding's press leaves a queued release pending",
       {press(0, T, A::PushToTalk), release(300, T, A::PushToTalk), press(301, P, A::PushToTalk), expire(301)},
       {"start:transcribe", "stop:transcribe"},
       "busy"},
      {"another binding's press leaves a queued long hold's release pending",
       {press(0, T, A::HoldOrToggle, 500), release(800, T, A::HoldOrToggle, 500), press(801, P, A::HoldOrToggle, 500),
        expire(801)},
       {"start:transcribe", "stop:transcribe"},
       "busy"},
      {"hold-style press while recording is ignored",
       {press(0, T, A::PushToTalk), press(100, T, A::PushToTalk)},
       {"start:transcribe"},
       "recording"},
      {"toggle press while busy starts locked when drained",
       {press(0, T, A::Toggle), press(100, T, A::Toggle), press(200, T, A::Toggle), finished(300)},
       {"start:transcribe", "stop:transcribe", "start:transcribe"},
       "recording"},
      {"second toggle press while busy forgets the remembered one",
       {press(0, T, A::Toggle), press(100, T, A::Toggle), press(200, T, A::Toggle), press(300, T, A::Toggle),
        finished(400)},
       {"start:transcribe", "stop:transcribe"},
       "idle"},
      // Two taps while the text goes out: the second takes the first back, as a second toggle
      // press does.
      {"second hold_or_toggle tap while busy forgets the remembered one",
       {press(0, T, A::HoldOrToggle, 500), release(800, T, A::HoldOrToggle, 500), expire(800),
        press(900, T, A::HoldOrToggle, 500), release(1000, T, A::HoldOrToggle, 500), expire(1000),
        press(1100, T, A::HoldOrToggle, 500), release(1200, T, A::HoldOrToggle, 500), expire(1200), finished(1300)},
       {"start:transcribe", "stop:transcribe"},
       "idle"},
      {"hold_or_toggle press while busy, short release: starts locked on drain",
       {press(0, T, A::Toggle), press(100, T, A::Toggle), press(200, T, A::HoldOrToggle, 500),
        release(300, T, A::HoldOrToggle, 500), expire(300), finished(400)},
       {"start:transcribe", "stop:transcribe", "start:transcribe"},
       "recording"},
      // The tap remembered while the text went out starts a locked dictation: its next press ends
      // it at once, not at that press's release.
      {"hold_or_toggle tap while busy: the next press after the drain stops",
       {press(0, T, A::Toggle), press(100, T, A::Toggle), press(200, T, A::HoldOrToggle, 500),
        release(300, T, A::HoldOrToggle, 500), expire(300), finished(400), press(1000, T, A::HoldOrToggle, 500)},
       {"start:transcribe", "stop:transcribe", "start:transcribe", "stop:transcribe"},
       "busy"},
      {"hold_or_toggle press while busy, long release: forgotten",
       {press(0, T, A::Toggle), press(100, T, A::Toggle), press(200, T, A::HoldOrToggle, 500),
        release(900, T, A::HoldOrToggle, 500), expire(900), finished(1000)},
       {"start:transcribe", "stop:transcribe"},
       "idle"},
      {"another binding while recording is ignored",
       {press(0, T, A::Toggle), press(100, P, A::Toggle)},
       {"start:transcribe"},
       "recording"},
      // Both dictation shortcuts held at once: letting go of the second one neither ends nor
      // locks the first one's hold.
      {"another binding's release while push_to_talk is held: still recording",
       {press(0, T, A::PushToTalk), press(100, P, A::PushToTalk), release(150, P, A::PushToTalk), expire(150)},
       {"start:transcribe"},
       "recording"},
      {"another binding's long release while push_to_talk is held: still recording",
       {press(0, T, A::PushToTalk), press(100, P, A::PushToTalk), release(900, P, A::PushToTalk), expire(900)},
       {"start:transcribe"},
       "recording"},
      {"another binding's tap while hold_or_toggle is held: the hold's release stops",
       {press(0, T, A::HoldOrToggle, 500), press(100, P, A::HoldOrToggle, 500), release(150, P, A::HoldOrToggle, 500),
        expire(150), release(2000, T, A::HoldOrToggle, 500), expire(2000)},
       {"start:transcribe", "stop:transcribe"},
       "busy"},
      {"another binding while busy with remembered press is already pending",
       {press(0, T, A::Toggle), press(100, T, A::Toggle), press(200, T, A::Toggle), press(300, P, A::Toggle),
        finished(400)},
       {"start:transcribe", "stop:transcribe", "start:transcribe"},
       "recording"},
      {"cancel while busy keeps busy; finish starts nothing",
       {press(0, T, A::Toggle), press(100, T, A::Toggle), press(200, T, A::Toggle), cancel(250)},
       {"start:transcribe", "stop:transcribe"},
       "busy"},
      // Escape while the key is held, then a new press already queued behind the cancel: the
      // cancelled dictation's release must not take the new press for its key bouncing.
      {"cancel drops a queued release: the next press starts",
       {press(0, T, A::PushToTalk), release(300, T, A::PushToTalk), cancel(301), press(400, T, A::PushToTalk)},
       {"start:transcribe", "start:transcribe"},
       "recording"},
      {"cancel while recording returns to idle",
       {press(0, T, A::Toggle), cancel(100)},
       {"start:transcribe"},
       "idle"},
      {"processing finished while recording sets idle",
       {press(0, T, A::Toggle), finished(100)},
       {"start:transcribe"},
       "idle"},
      {"binding without action stays idle",
       {press(0, "unknown", A::Toggle)},
       {},
       "idle"},
  };
  for (const auto& sc : scenarios) {
    // The rows share the same two expectations below, so the trace is what names the failing one.
    SCOPED_TRACE(sc.name);
    // Both are made anew for each row. The core keeps its stage, remembered press and last press
    // instant between messages, and since every row begins at t0 again, leftovers would distort
    // the next one. The runner comes first because the core holds a reference to it.
    FakeRunner runner;
    CoordinatorCore core(runner);
    run(sc, runner, core);
    EXPECT_EQ(runner.calls, sc.calls);
    // Compares characters; comparing the two `const char*` values directly would compare
    // addresses.
    EXPECT_STREQ(stage_name(core.stage()), sc.final_stage);
  }
}

// The presses are 10 ms apart, inside the debounce window, but synthetic, so all three count: the
// first starts, the second stops, the third is remembered while busy. The cancel has to discard
// the remembered press, otherwise the finish would start a third call.
TEST(CoordinatorCore, CancelThenFinishStartsNothing) {
  FakeRunner runner;
  CoordinatorCore core(runner);
  Instant t0{};
  core.handle(InputMessage{"transcribe", "x", true, A::Toggle, {}, true}, t0);
  core.handle(InputMessage{"transcribe", "x", true, A::Toggle, {}, true}, t0 + 10ms);
  core.handle(InputMessage{"transcribe", "x", true, A::Toggle, {}, true}, t0 + 20ms);
  core.handle(CancelMessage{}, t0 + 30ms);
  core.handle(ProcessingFinishedMessage{}, t0 + 40ms);
  EXPECT_EQ(runner.calls.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<IdleStage>(core.stage()));
}

// A hold-or-toggle press arrives while busy and its key is still down when processing finishes, so
// the new dictation is an ordinary hold and not a locked one. Its start time is the press at 200
// ms, not the drain at 300 ms. The difference matters near the threshold: a key let go at 750 ms
// was down for 550 ms by the first count but only 450 ms by the second, on the other side of 500.
TEST(CoordinatorCore, StillHeldWhenDrainedStartsUnlockedAtPressTime) {
  FakeRunner runner;
  CoordinatorCore core(runner);
  Instant t0{};
  core.handle(InputMessage{"transcribe", "x", true, A::Toggle, {}, false}, t0);
  core.handle(InputMessage{"transcribe", "x", true, A::Toggle, {}, false}, t0 + 100ms);
  core.handle(InputMessage{"transcribe", "x", true, A::HoldOrToggle, 500ms, false}, t0 + 200ms);
  core.handle(ProcessingFinishedMessage{}, t0 + 300ms);
  auto* rec = std::get_if<RecordingStage>(&core.stage());
  // `get_if` yields null in any other stage, and the fatal assertion ends the test before the
  // pointer is used.
  ASSERT_NE(rec, nullptr);
  EXPECT_FALSE(rec->locked);
  EXPECT_EQ(rec->started_at, t0 + 200ms);
}

// The start call succeeds but the runner's flag stays false, so the core must not remain in a
// recording stage that has no recording behind it; the next toggle press would then be taken for a
// stop.
TEST(CoordinatorCore, StartThatDoesNotRecordReturnsToIdleAndLogs) {
  testing_support::LogCapture logs;
  FakeRunner runner;
  runner.begins_recording = false;
  CoordinatorCore core(runner);
  core.handle(InputMessage{"transcribe", "x", true, A::Toggle, {}, true}, Instant{});
  EXPECT_TRUE(std::holds_alternative<IdleStage>(core.stage()));
  EXPECT_TRUE(logs.contains("Start for 'transcribe' did not begin recording; staying idle"));
}

// The duration in the message runs from press to release, 200 ms here, and is below the 500 ms
// threshold, which makes it a tap.
TEST(CoordinatorCore, TapMessageCarriesHeldDurationWithUnit) {
  testing_support::LogCapture logs;
  FakeRunner runner;
  CoordinatorCore core(runner);
  Instant t0{};
  core.handle(InputMessage{"transcribe", "x", true, A::HoldOrToggle, 500ms, false}, t0);
  core.handle(InputMessage{"transcribe", "x", false, A::HoldOrToggle, 500ms, false}, t0 + 200ms);
  // Does by hand what the thread does when its wait for the next message runs out.
  core.resolve_pending_release();
  EXPECT_TRUE(logs.contains("Tap (200ms) for 'transcribe': recording locked on until the next press"));
}

// A start that throws must not end the coordinator: the next press still starts a dictation.
TEST(CoordinatorThread, FailingStartKeepsTheLoopAlive) {
  testing_support::LogCapture logs;
  auto [tx, rx] = Channel<CoordinatorMessage>::make();
  FakeRunner runner;
  runner.throw_on_start = true;
  // Keeps a sender of its own, so from here on there are two: this one and `tx`.
  TranscriptionCoordinator coordinator(tx);
  // `mutable` is needed because the body moves the captured receiver on; in a const lambda the
  // capture could not be moved from.
  auto done = std::async(std::launch::async, [rx = std::move(rx), &runner]() mutable {
    run_coordinator(std::move(rx), runner);
  });
  // Synthetic, as is the second post: they follow each other almost at once, and as real presses
  // the second could fall to the debounce and never reach the runner.
  coordinator.post_input("transcribe", "SIGUSR2", true, A::Toggle, {}, true);
  // Without this the channel would keep a live sender, the loop would go on waiting, and
  // `done.get()` would not return.
  tx.reset();
  // Every sender but the coordinator's is gone; post a second press, then drop the last sender.
  coordinator.post_input("transcribe", "SIGUSR2", true, A::Toggle, {}, true);
  {
    // Move assignment is deleted, so the last sender is dropped by moving the coordinator into a
    // local that dies at the closing brace. The loop handles what is still queued before it ends.
    TranscriptionCoordinator gone = std::move(coordinator);
  }
  // Waits for the loop to end, which must come before `calls` is read here, and rethrows an
  // exception that escaped the loop.
  done.get();
  // The second entry is a start because the failure put the stage back to idle; had it stayed in
  // recording, the same toggle press would have produced a stop.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"start:transcribe", "start:transcribe"}));
  EXPECT_TRUE(logs.contains("Transcription coordinator panicked: microphone exploded; returning to idle"));
  EXPECT_TRUE(logs.contains("Transcription coordinator exited"));
}

TEST(CoordinatorThread, PostAfterExitWarns) {
  testing_support::LogCapture logs;
  auto [tx, rx] = Channel<CoordinatorMessage>::make();
  // Closing the receiver gives the state that posts meet once the loop has ended, without running
  // a thread. The post must come back with a warning in the log and must not throw.
  rx.close();
  TranscriptionCoordinator coordinator(tx);
  coordinator.post_input("transcribe", "CLI", true, A::Toggle, {}, true);
  EXPECT_TRUE(logs.contains("Transcription coordinator channel closed"));
}

}  // namespace
}  // namespace velto::coordinator
