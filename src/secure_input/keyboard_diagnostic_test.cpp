/*
 * Runs the keyboard diagnostic on a fake clock with scripted inputs and a scripted grab probe, so
 * measurements of up to 30 seconds need no real waiting. DiagnosticBench joins these into a
 * context and supplies the listener factory; each test fills the script or the probe's answers,
 * runs the command and compares the report. A counter of living listeners shows whether the
 * diagnostic released the one it made.
 */
#include "secure_input/keyboard_diagnostic.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/input_grab/fake_grab_probe.h"
#include "support/log_capture.h"

namespace velto::secure_input {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A listener whose inputs become available at set times of the context's clock.
class ScriptedListener final : public InputListener {
 public:
  ScriptedListener(std::shared_ptr<Clock> clock, Clock::TimePoint start, std::deque<std::pair<milliseconds, ObservedInput>> script,
                   int* alive)
      : clock_(std::move(clock)), start_(start), script_(std::move(script)), alive_(alive) {
    ++*alive_;
  }
  ~ScriptedListener() override { --*alive_; }
  std::optional<ObservedInput> try_recv() override {
    // Only the front entry is examined, so a script must be in time order: a late entry holds back
    // those behind it. An entry is due once the elapsed time equals its offset.
    if (script_.empty() || clock_->now() - start_ < script_.front().first) return std::nullopt;
    auto in = script_.front().second;
    script_.pop_front();
    return in;
  }

 private:
  std::shared_ptr<Clock> clock_;
  Clock::TimePoint start_;
  std::deque<std::pair<milliseconds, ObservedInput>> script_;
  // Points at the bench's counter, so the bench must outlive the listeners it creates.
  int* alive_;
};

// The values are has_key, mouse_button and pressed, in that order.
constexpr ObservedInput kKeyDown{true, false, true};
constexpr ObservedInput kKeyUp{true, false, false};
// Without a key the pressed value plays no part in the count, so this one constant serves for both
// press and release.
constexpr ObservedInput kModifier{false, false, true};
constexpr ObservedInput kClick{true, true, true};
constexpr ObservedInput kUnclick{true, true, false};

struct DiagnosticBench {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<platform::input_grab::ScriptedGrabProbe> probe = std::make_shared<platform::input_grab::ScriptedGrabProbe>();
  SecureInputContext ctx;
  int listeners_alive = 0;
  std::deque<std::pair<milliseconds, ObservedInput>> script;
  DiagnosticBench() {
    ctx.state = std::make_shared<SecureInputState>();
    ctx.probe = probe;
    ctx.clock = clock;
  }
  InputListenerFactory factory() {
    // The start time is taken when the factory is called, so script offsets count from the
    // listener's creation. The script is copied, which leaves the bench's own intact for another
    // call.
    return [this]() -> Result<std::unique_ptr<InputListener>> {
      return std::unique_ptr<InputListener>(
          std::make_unique<ScriptedListener>(clock, clock->now(), script, &listeners_alive));
    };
  }
};

TEST(KeyboardDiagnostic, LengthIsClamped) {
  struct Case {
    std::optional<uint32_t> arg;
    seconds length;
  };
  // Covers no argument, both sides of each limit, a value in between that passes unchanged, and
  // the largest possible argument.
  const Case cases[] = {{std::nullopt, seconds(10)}, {0, seconds(3)},   {1, seconds(3)},   {2, seconds(3)},
                        {3, seconds(3)},             {17, seconds(17)}, {30, seconds(30)}, {31, seconds(30)},
                        {100, seconds(30)},          {UINT32_MAX, seconds(30)}};
  for (const auto& c : cases) {
    DiagnosticBench b;
    auto report = run_keyboard_diagnostic(b.ctx, b.factory(), c.arg);
    ASSERT_TRUE(report.ok()) << report.error();
    // The empty script makes the loop sleep in 10 ms steps, which divide each length evenly, so
    // the duration matches exactly.
    EXPECT_EQ(report->duration_ms, static_cast<uint32_t>(milliseconds(c.length).count()))
        << (c.arg ? std::to_string(*c.arg) : "none");
    EXPECT_EQ(b.listeners_alive, 0);  // the listener is gone when the report comes
  }
}

TEST(KeyboardDiagnostic, CountsWhatArrivesBeforeTheDeadline) {
  testing_support::LogCapture log;
  DiagnosticBench b;
  // A letter typed, Shift pressed and released alone, a click; then a key after the deadline.
  b.script = {{milliseconds(500), kKeyDown}, {milliseconds(600), kKeyUp},    {milliseconds(1000), kModifier},
              {milliseconds(1100), kModifier}, {milliseconds(2000), kClick}, {milliseconds(2001), kUnclick},
              {milliseconds(2500), kKeyDown},  {milliseconds(2500), kKeyDown}, {milliseconds(3000), kKeyDown}};
  // Polls fall on multiples of 10 ms, so the release due at 2001 ms is taken at 2010 ms. The key
  // due at 3000 ms is left out because the loop runs only while the time is before the deadline.
  auto report = run_keyboard_diagnostic(b.ctx, b.factory(), 3);
  ASSERT_TRUE(report.ok()) << report.error();
  KeyboardDiagnosticReport want;
  // One press at 500 ms and two at 2500 ms; the two inputs due at the same instant are both taken
  // without a pause between them.
  want.key_down = 3;
  want.key_up = 1;
  want.flags_changed = 2;
  want.mouse = 2;
  want.duration_ms = 3000;
  EXPECT_EQ(*report, want);
  EXPECT_TRUE(log.contains("keyboard diagnostic: secure_input=false key_down=3 key_up=1 flags_changed=2 mouse=2"));
  const auto json = to_json(*report);
  // The keys are collected in iteration order, so the comparison pins their order as well as their
  // names.
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"secure_input_enabled", "culprit_pid", "culprit_name", "key_down", "key_up",
                                            "flags_changed", "mouse", "duration_ms"}));
}

TEST(KeyboardDiagnostic, AGrabAtTheStartOrTheEndIsReported) {
  struct Case {
    const char* name;
    std::vector<bool> readings;  // the probe's answers in order
    bool enabled;
    size_t asked;
  };
  // The second probe reading is skipped when the first was true, which is why the first case
  // expects a single question and the others two.
  const Case cases[] = {
      {"held at the start: asked once", {true}, true, 1},
      {"taken during the measurement: asked again at the end", {false, true}, true, 2},
      {"never held", {false, false}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticBench b;
    b.probe->set_readings(c.readings);
    // The empty name stands for a holder whose process can no longer be named, which the report
    // replaces with a fixed text.
    b.probe->set_holder(platform::input_grab::GrabHolder{88, ""});
    auto report = run_keyboard_diagnostic(b.ctx, b.factory(), 3);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->secure_input_enabled, c.enabled);
    EXPECT_EQ(b.probe->asked(), c.asked);
    if (c.enabled) {
      EXPECT_EQ(report->culprit_pid, std::optional<int32_t>(88));
      EXPECT_EQ(report->culprit_name, std::optional<std::string>("(process no longer running)"));
    } else {
      EXPECT_EQ(report->culprit_pid, std::nullopt);
      // Without a grab the holder is not even looked up.
      EXPECT_EQ(b.probe->holder_asked(), 0);
    }
  }
}

TEST(KeyboardDiagnostic, NoListenerNoMeasurement) {
  DiagnosticBench b;
  auto report = run_keyboard_diagnostic(
      b.ctx, [] { return Result<std::unique_ptr<InputListener>>(make_error("Event tap creation failed: no display")); },
      10);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error(), "Failed to create keyboard listener: Event tap creation failed: no display");
  // The listener is created before the probe is asked, so a failure there leaves the probe
  // untouched.
  EXPECT_EQ(b.probe->asked(), 0u);

  // An exception thrown inside the factory takes the other error path and gets the other prefix.
  auto thrown = run_keyboard_diagnostic(
      b.ctx, []() -> Result<std::unique_ptr<InputListener>> { throw std::runtime_error("worker lost"); }, 10);
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error(), "Diagnostic task failed: worker lost");
}

}  // namespace
}  // namespace velto::secure_input
