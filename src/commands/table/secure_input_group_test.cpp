// The keyboard-grab watch's commands as the front end calls them: JSON in, JSON or error text out.
#include <gtest/gtest.h>

#include "commands/table/command_table.h"
#include "commands/test_invoke.h"
#include "platform/input_grab/fake_grab_probe.h"
#include "secure_input/keyboard_diagnostic.h"

namespace velto::commands {
namespace {

using testing::invoke;

// A listener that hears nothing.
class Silent final : public secure_input::InputListener {
 public:
  // Returns at once with nothing, in line with the zero key and mouse counts in the expected
  // reports.
  std::optional<secure_input::ObservedInput> try_recv() override { return std::nullopt; }
};

// Holds two app contexts: `with_` has the service under management, `without_` has nothing. One
// dispatcher can serve both because the app travels with each call.
class SecureInputGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = std::make_shared<secure_input::SecureInputContext>();
    ctx->state = std::make_shared<secure_input::SecureInputState>();
    ctx->probe = probe_;
    // The context gets a manual clock. The longest expected report is 30000 ms, and measured in
    // real time it would run into the 30 s after which `deliver` gives up waiting.
    ctx->clock = std::make_shared<ManualClock>();
    // These two values are set by hand and reappear in the expected status as `sustained` and
    // `covered_bindings`; `enabled` is a separate field there.
    ctx->state->sustained = true;
    ctx->state->covered_bindings = {"transcribe"};
    auto service = std::make_shared<secure_input::SecureInputService>();
    service->context = ctx;
    // The factory makes a new listener each time it is called, so runs do not share one.
    service->listeners = [] { return Result<std::unique_ptr<secure_input::InputListener>>(std::make_unique<Silent>()); };
    with_->state.manage(service);
    dispatcher_ = std::make_unique<Dispatcher>(build_command_list().value(), &runtime_);
  }

  std::shared_ptr<platform::input_grab::ScriptedGrabProbe> probe_ =
      std::make_shared<platform::input_grab::ScriptedGrabProbe>(std::vector<bool>{true});
  AsyncRuntime runtime_{2};
  std::shared_ptr<AppContext> with_ = std::make_shared<AppContext>();
  std::shared_ptr<AppContext> without_ = std::make_shared<AppContext>();
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(SecureInputGroupTest, TableOfCalls) {
  struct Case {
    std::string name, args;
    bool ok;
    std::string answer;  // compact JSON result, or the error text
  };
  // The expected durations hold the request between 3 and 30 seconds: 100 gives 30000 ms, 1 gives
  // 3000 ms, and null falls back to 10000 ms. A negative number is expected to fail while
  // decoding.
  const std::vector<Case> cases = {
      {"get_secure_input_status", "{}", true,
       R"({"enabled":true,"sustained":true,"culprit_pid":null,"culprit_name":null,"fallback_active":false,)"
       R"("covered_bindings":["transcribe"],"degraded_bindings":[],"uncovered_bindings":[],"recorder_blocked":false})"},
      {"run_keyboard_diagnostic", R"({"durationSecs":100})", true,
       R"({"secure_input_enabled":true,"culprit_pid":null,"culprit_name":null,"key_down":0,"key_up":0,)"
       R"("flags_changed":0,"mouse":0,"duration_ms":30000})"},
      {"run_keyboard_diagnostic", R"({"durationSecs":null})", true,
       R"({"secure_input_enabled":true,"culprit_pid":null,"culprit_name":null,"key_down":0,"key_up":0,)"
       R"("flags_changed":0,"mouse":0,"duration_ms":10000})"},
      {"run_keyboard_diagnostic", R"({"durationSecs":1})", true,
       R"({"secure_input_enabled":true,"culprit_pid":null,"culprit_name":null,"key_down":0,"key_up":0,)"
       R"("flags_changed":0,"mouse":0,"duration_ms":3000})"},
      {"run_keyboard_diagnostic", R"({"durationSecs":-1})", false,
       "invalid args `durationSecs` for command `run_keyboard_diagnostic`: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    auto a = invoke(*dispatcher_, with_, c.name, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args << ": " << a.value.dump();
    // An error is compared through `error()`, which yields the bare text; `dump()` would wrap it
    // in quotes and escape those inside.
    EXPECT_EQ(a.ok ? a.value.dump() : a.error(), c.answer) << c.name << " " << c.args;
  }
  auto missing = invoke(*dispatcher_, without_, "get_secure_input_status");
  EXPECT_FALSE(missing.ok);
  // Looks only for the field name, so the rest of the message may change its wording.
  EXPECT_NE(missing.error().find("secureInputState"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace velto::commands
