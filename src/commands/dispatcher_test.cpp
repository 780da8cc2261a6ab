/*
 * Drives the dispatcher end to end, from a payload through argument decoding and a tiny body to
 * the answer. A fixture shares one runtime, context and dispatcher within a test, and gtest builds
 * a new one for each test, so an object managed in one test is absent in the next. Answers are
 * mostly compared as exact texts, so a changed error wording fails here. The later tests leave the
 * fixture aside: one builds a gated list to force answers out of order, the others check the
 * command list and the name order directly.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "commands/test_invoke.h"

namespace velto::commands {
namespace {

using testing::invoke;

// The managed object of these tests. The count is atomic because the body that raises it belongs
// to an asynchronous command and runs on a runtime thread.
struct Counter {
  std::atomic<int> calls{0};
};

// Test bodies under real command names: the list refuses names outside the contract.
std::shared_ptr<CommandList> test_commands(std::shared_ptr<std::promise<void>> gate = nullptr) {
  auto list = std::make_shared<CommandList>();
  // ASSERT_TRUE needs a function returning void, which this lambda is. A refused command ends only
  // the lambda, so the remaining ones are still added and the test is marked failed.
  auto add = [&](CommandDefinition d) { ASSERT_TRUE(list->add(std::move(d)).ok()); };
  add(make_command("set_post_process_provider", Mode::Sync, "",
                   [](AppContext&, std::string id) -> Status {
                     // One magic id gives the table a body that fails by itself, whose text must
                     // arrive without the `invalid args` prefix.
                     if (id == "bad") return make_error("Provider 'bad' not found");
                     return {};
                   },
                   arg<std::string>("provider_id")));
  add(make_command("is_laptop", Mode::Sync, "", [](AppContext&) { return true; }));
  add(make_command("is_portable", Mode::Sync, "", [](AppContext&) { return false; }));
  add(make_command("change_filler_word_removal_enabled_setting", Mode::Sync, "",
                   [](AppContext&, bool on) -> Status { return {}; }, arg<bool>("enabled")));
  add(make_command("change_whats_new_last_seen_version_setting", Mode::Sync, "",
                   [](AppContext&, std::string v) -> Status { return {}; }, arg<std::string>("version")));
  add(make_command("get_app_settings", Mode::Sync, "", [](AppContext&) -> Result<std::string> { return std::string("s"); }));
  add(make_command("change_external_script_path_setting", Mode::Sync, "",
                   [](AppContext&, std::optional<std::string> p) -> Result<std::string> {
                     // The prefix separates a path that was given from an absent one: "/x.sh"
                     // answers "some:/x.sh", while null and a missing key both answer "none".
                     return p ? "some:" + *p : std::string("none");
                   },
                   arg<std::optional<std::string>>("path")));
  // The number commands echo their argument, so the answer shows both how it was decoded and how
  // it is encoded again.
  add(make_command("change_hold_threshold_ms_setting", Mode::Sync, "",
                   [](AppContext&, uint64_t ms) -> Result<uint64_t> { return ms; }, arg<uint64_t>("ms")));
  add(make_command("change_word_correction_threshold_setting", Mode::Sync, "",
                   [](AppContext&, double t) -> Result<double> { return t; }, arg<double>("threshold")));
  // The managed object is declared before the id and so is extracted first: with no Counter
  // registered, the call fails on `historyManager` whatever the id holds.
  add(make_command("toggle_history_entry_saved", Mode::Async, "",
                   [](AppContext&, std::shared_ptr<Counter> c, int64_t id) -> Status {
                     c->calls++;
                     return {};
                   },
                   managed<Counter>("historyManager"), arg<int64_t>("id")));
  add(make_command("get_history_entries", Mode::Async, "",
                   [gate](AppContext&, std::optional<int64_t> cursor) -> Result<std::string> {
                     // Only cursor 1 waits, and only when a gate was passed in; the fixture passes
                     // none, so its calls never block here. A promise hands out its future once,
                     // so one gate serves a single call with cursor 1.
                     if (gate && cursor && *cursor == 1) gate->get_future().wait();
                     return cursor ? std::to_string(*cursor) : std::string("none");
                   },
                   arg<std::optional<int64_t>>("cursor")));
  // A void body has no value to encode and is answered null.
  add(make_command("cancel_operation", Mode::Sync, "", [](AppContext&) {}));
  return list;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Declared before the dispatcher, which keeps a bare pointer to it: members are built in this
  // order and destroyed in reverse, so the runtime outlives its user.
  AsyncRuntime runtime_{2};
  std::shared_ptr<AppContext> app_ = std::make_shared<AppContext>();
  Dispatcher dispatcher_{test_commands(), &runtime_};
};

// Each row is one call and its exact answer. The rows cover a key in snake_case, which counts as
// missing, and an array payload, which has no keys: a required argument then fails, an optional
// one is empty, and a command without arguments does not notice. Numbers differ by target: 1.0 is
// refused for an unsigned integer, while 3 is accepted for a double and comes back as 3.0. The
// closing rows show that names match exactly, including case and a trailing blank.
TEST_F(DispatcherTest, TableOfInvocations) {
  struct Case {
    std::string name, args;
    bool ok;
    std::string answer;  // result JSON, or the error text
  };
  const std::vector<Case> cases = {
      {"set_post_process_provider", R"({"providerId":"openai"})", true, "null"},
      {"set_post_process_provider", R"({"providerId":"bad"})", false, "Provider 'bad' not found"},
      {"set_post_process_provider", "{}", false,
       "invalid args `providerId` for command `set_post_process_provider`: command set_post_process_provider missing "
       "required key providerId"},
      {"set_post_process_provider", R"({"provider_id":"openai"})", false,
       "invalid args `providerId` for command `set_post_process_provider`: command set_post_process_provider missing "
       "required key providerId"},
      {"set_post_process_provider", R"({"providerId":7})", false,
       "invalid args `providerId` for command `set_post_process_provider`: invalid type: integer `7`, expected a "
       "string"},
      {"set_post_process_provider", R"(["openai"])", false,
       "invalid args `providerId` for command `set_post_process_provider`: command set_post_process_provider missing "
       "required key providerId"},
      {"change_external_script_path_setting", R"({"path":null})", true, R"("none")"},
      {"change_external_script_path_setting", "{}", true, R"("none")"},
      {"change_external_script_path_setting", "[1]", true, R"("none")"},
      {"change_external_script_path_setting", R"({"path":"/x.sh"})", true, R"("some:/x.sh")"},
      {"change_external_script_path_setting", R"({"path":true})", false,
       "invalid args `path` for command `change_external_script_path_setting`: invalid type: boolean `true`, "
       "expected a string"},
      {"change_hold_threshold_ms_setting", R"({"ms":-1})", false,
       "invalid args `ms` for command `change_hold_threshold_ms_setting`: invalid value: integer `-1`, expected u64"},
      {"change_hold_threshold_ms_setting", R"({"ms":1.0})", false,
       "invalid args `ms` for command `change_hold_threshold_ms_setting`: invalid type: floating point `1.0`, "
       "expected u64"},
      {"change_word_correction_threshold_setting", R"({"threshold":3})", true, "3.0"},
      {"get_app_settings", "{}", true, R"("s")"},
      {"get_app_settings", "[1,2]", true, R"("s")"},
      {"cancel_operation", "{}", true, "null"},
      {"is_laptop", "{}", true, "true"},
      {"is_portable", "{}", true, "false"},
      {"change_filler_word_removal_enabled_setting", R"({"enabled":false})", true, "null"},
      {"change_whats_new_last_seen_version_setting", R"({"version":"1"})", true, "null"},
      {"get_history_entries", R"({"cursor":5})", true, R"("5")"},
      {"get_history_entries", R"({"cursor":"5"})", false,
       "invalid args `cursor` for command `get_history_entries`: invalid type: string \"5\", expected i64"},
      {"toggle_history_entry_saved", R"({"id":1})", false,
       "state not managed for field `historyManager` on command `toggle_history_entry_saved`. You must call "
       "`.manage()` before using this command"},
      {"is_laptopp", "{}", false, "Command is_laptopp not found"},
      {"Is_laptop", "{}", false, "Command Is_laptop not found"},
      {"is_laptop ", "{}", false, "Command is_laptop  not found"},
      {"change_filler_word_removal_enabled_settin", "{}", false,
       "Command change_filler_word_removal_enabled_settin not found"},
  };
  for (const auto& c : cases) {
    auto a = invoke(dispatcher_, app_, c.name, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args;
    // A success is compared as JSON text, so a string keeps its quotes ("s" with them), while an
    // error is compared as the bare message.
    EXPECT_EQ(a.ok ? a.value.dump() : a.error(), c.answer) << c.name << " " << c.args;
  }
}

// The bytes check comes before the lookup of the key, so an optional argument fails too instead of
// falling back to empty, even for zero bytes. A command without arguments never looks at the
// payload and succeeds.
TEST_F(DispatcherTest, BytesPayloadFailsRequiredAndOptionalArgumentsButNotArgumentFreeCommands) {
  auto a = testing::deliver(dispatcher_, app_, "set_post_process_provider", RawBytes{1, 2});
  EXPECT_EQ(a.error(),
            "invalid args `providerId` for command `set_post_process_provider`: command set_post_process_provider "
            "expected a value for key providerId but the IPC call used a bytes payload");
  a = testing::deliver(dispatcher_, app_, "change_external_script_path_setting", RawBytes{});
  EXPECT_FALSE(a.ok);
  a = testing::deliver(dispatcher_, app_, "get_app_settings", RawBytes{9});
  EXPECT_TRUE(a.ok);
}

TEST_F(DispatcherTest, ManagedObjectIsFetchedByType) {
  auto counter = std::make_shared<Counter>();
  ASSERT_TRUE(app_->state.manage(counter));
  // A second object of the same type is refused, so the calls below must reach `counter`.
  EXPECT_FALSE(app_->state.manage(std::make_shared<Counter>())) << "the first registration wins";
  auto a = invoke(dispatcher_, app_, "toggle_history_entry_saved", R"({"id":3})");
  EXPECT_TRUE(a.ok) << a.error();
  EXPECT_EQ(counter->calls, 1);
  // An argument error stops the call before the body runs.
  a = invoke(dispatcher_, app_, "toggle_history_entry_saved", R"({"id":"3"})");
  // The Counter was already extracted when the id failed to decode; the unchanged count shows that
  // the body needs all its parameters.
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(counter->calls, 1);
}

TEST_F(DispatcherTest, SynchronousCommandAnswersBeforeReturning) {
  bool answered = false;
  CommandCall call;
  call.name = "is_laptop";
  call.app = app_;
  call.reply = std::make_shared<ReplyChannel>([&](bool, nlohmann::ordered_json) { answered = true; });
  EXPECT_TRUE(dispatcher_.invoke_handler(std::move(call)));
  // Read without waiting or locking, which holds only because the sink ran on this thread inside
  // `invoke_handler`.
  EXPECT_TRUE(answered);
}

TEST_F(DispatcherTest, UnknownNameIsNotHandledAndLeftUnanswered) {
  bool answered = false;
  CommandCall call;
  call.name = "no_such_command";
  // No context is set: an unknown name returns before the dispatcher would fill one in.
  call.reply = std::make_shared<ReplyChannel>([&](bool, nlohmann::ordered_json) { answered = true; });
  EXPECT_FALSE(dispatcher_.invoke_handler(std::move(call)));
  EXPECT_FALSE(answered);
}

TEST(DispatcherAsync, LaterCallMayBeAnsweredFirst) {
  // Two threads are needed: the first call blocks one of them until the second call has been
  // answered on the other.
  AsyncRuntime runtime(2);
  auto gate = std::make_shared<std::promise<void>>();
  Dispatcher dispatcher(test_commands(gate), &runtime);
  auto app = std::make_shared<AppContext>();
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> both;
  auto call = [&](const std::string& cursor) {
    CommandCall c;
    c.name = "get_history_entries";
    c.payload = nlohmann::json::parse(R"({"cursor":)" + cursor + "}");
    c.app = app;
    c.reply = std::make_shared<ReplyChannel>([&, cursor](bool, nlohmann::ordered_json v) {
      // The sink may run on either runtime thread, so the lock guards `order`.
      std::lock_guard lock(mu);
      order.push_back(v.get<std::string>());
      // The gate opens after "2" has been recorded, so "1" can only come second, however the
      // threads are scheduled.
      if (order.back() == "2") gate->set_value();  // releases the first call
      if (order.size() == 2) both.set_value();
    });
    EXPECT_TRUE(dispatcher.invoke_handler(std::move(c)));
  };
  call("1");  // held until the second has answered
  call("2");
  // Waiting for both answers makes the unlocked read of `order` below well ordered.
  both.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"2", "1"}));
}

// The duplicate is refused by name alone, though its body is the same. `is_desktop` fails the
// contract check, which runs before the duplicate check.
TEST(CommandList, RefusesDuplicatesAndNamesOutsideTheContract) {
  CommandList list;
  EXPECT_TRUE(list.add(make_command("is_laptop", Mode::Sync, "", [](AppContext&) { return true; })).ok());
  EXPECT_EQ(list.add(make_command("is_laptop", Mode::Sync, "", [](AppContext&) { return true; })).error(),
            "command registered twice: is_laptop");
  EXPECT_EQ(list.add(make_command("is_desktop", Mode::Sync, "", [](AppContext&) { return true; })).error(),
            "unknown command name: is_desktop");
}

TEST(CommandOrder, HasTheContractShape) {
  const auto& order = command_order();
  std::set<std::string_view> unique(order.begin(), order.end());
  // The set drops repeats, so equal sizes prove that no name occurs twice.
  EXPECT_EQ(unique.size(), kCommandCount);
  EXPECT_EQ(order.front(), "change_binding");
  EXPECT_EQ(order.back(), "is_laptop");
  for (auto name : order) {
    // The bounds are met by real names: `is_laptop` has 9 characters and
    // `change_filler_word_removal_enabled_setting` has 42. Lengths 10 and 41 do not occur, so near
    // misses such as `is_laptopp` (10), or the long name without its last letter (41), cannot be
    // real commands.
    EXPECT_GE(name.size(), 9u) << name;
    EXPECT_LE(name.size(), 42u) << name;
    EXPECT_NE(name.size(), 10u) << name;
    EXPECT_NE(name.size(), 41u) << name;
  }
}

}  // namespace
}  // namespace velto::commands
