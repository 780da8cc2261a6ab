/*
 * Checks the window commands through a dispatcher that holds this group alone: their descriptions,
 * their effect on the windows and their answers when no notetaker is managed. The fixture creates
 * the rig but leaves the app state empty, so a test that wants a notetaker opens one and manages
 * it itself. Calls go in as JSON text, and the window effects are read back as lines of text from
 * `rig_.windows`.
 */
#include "commands/notetaker_windows/notetaker_window_commands.h"

#include <gtest/gtest.h>

#include "commands/test_invoke.h"
#include "commands/type_expr.h"
#include "notetaker/core/testing/notetaker_fixture.h"

namespace velto::commands {
namespace {

using testing::invoke;

class NotetakerWindowCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is filled through a mutable pointer and then kept as const, so registration has to
    // be finished before the dispatcher is made from it.
    auto list = std::make_shared<CommandList>();
    ASSERT_TRUE(register_notetaker_window_commands(*list).ok());
    list_ = list;
    dispatcher_ = std::make_unique<Dispatcher>(list_, &runtime_);
  }
  testing::Answer call(const std::string& name, const std::string& args = "{}") {
    return invoke(*dispatcher_, app_, name, args);
  }

  notetaker::testing::NotetakerRig rig_;
  std::shared_ptr<const CommandList> list_;
  // Declared before `dispatcher_`, which is given its address, so that it is destroyed after the
  // dispatcher.
  AsyncRuntime runtime_{1};
  std::shared_ptr<AppContext> app_ = std::make_shared<AppContext>();
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(NotetakerWindowCommands, DescriptionRows) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string documentation;
  };
  const Row rows[] = {
      {"notetaker_show_panel", {}, doc_text({"Open the side panel (Dedi Zer \"Open notes\")."})},
      {"notetaker_hide_panel", {}, ""},
      {"notetaker_toggle_panel", {}, doc_text({"Clicking the Dedi Zer opens the live notes, or puts them away."})},
      {"notetaker_widget_expand", {"expanded"}, ""},
  };
  TypeRegistry reg;
  for (const Row& r : rows) {
    const CommandDefinition* d = list_->find(r.name);
    ASSERT_TRUE(d) << r.name;
    const CommandDescription desc = d->describe(reg);
    std::vector<std::string> args;
    for (const auto& a : desc.arguments) args.push_back(a.name);
    EXPECT_EQ(args, r.args) << r.name;
    EXPECT_EQ(desc.result.kind, ResultShape::Kind::Nothing) << r.name;
    EXPECT_EQ(desc.documentation, r.documentation) << r.name;
    EXPECT_FALSE(desc.async) << r.name;
  }
}

TEST_F(NotetakerWindowCommands, PanelAndWidgetRequestsReachTheNotetakersWindows) {
  auto n = rig_.open();
  ASSERT_TRUE(n);
  app_->state.manage(n);
  for (const char* name : {"notetaker_show_panel", "notetaker_toggle_panel", "notetaker_hide_panel"}) {
    auto a = call(name);
    ASSERT_TRUE(a.ok) << name << ": " << a.error();
    EXPECT_TRUE(a.value.is_null()) << name;
  }
  // Expanding changes the flag; the widget is placed again only while a meeting records (whose
  // start collapses it).
  ASSERT_TRUE(call("notetaker_widget_expand", R"({"expanded":true})").ok);
  EXPECT_TRUE(n->widget_expanded.load());
  // The flag is already true, yet the list holds the three panel calls and no widget placement,
  // because nothing is being recorded.
  EXPECT_EQ(rig_.windows->calls(), (std::vector<std::string>{"show panel", "toggle panel", "hide panel"}));
  ASSERT_TRUE(n->start_recording("Weekly", std::nullopt).ok());
  // Drops whatever the start of the recording logged, so the next comparison sees the expand calls
  // alone.
  rig_.windows->clear();
  ASSERT_TRUE(call("notetaker_widget_expand", R"({"expanded":true})").ok);
  ASSERT_TRUE(call("notetaker_widget_expand", R"({"expanded":false})").ok);
  ASSERT_TRUE(call("notetaker_widget_expand", R"({"expanded":false})").ok);
  // Three calls give two placements: true goes to 26x140, the first false back to 26x76, and the
  // second false changes nothing and so places nothing.
  EXPECT_EQ(rig_.windows->calls(),
            (std::vector<std::string>{"place widget right 0.5 26x140", "place widget right 0.5 26x76"}));
  EXPECT_FALSE(call("notetaker_widget_expand", R"({"expanded":"yes"})").ok);
  ASSERT_TRUE(n->stop_recording().ok());
}

TEST_F(NotetakerWindowCommands, WithoutANotetakerTheyAnswerNullAndDoNothing) {
  for (const char* name : {"notetaker_show_panel", "notetaker_toggle_panel", "notetaker_hide_panel"})
    EXPECT_TRUE(call(name).ok) << name;
  EXPECT_TRUE(call("notetaker_widget_expand", R"({"expanded":true})").ok);
  // The rig's windows exist here too, so an empty list shows that the requests stopped before
  // reaching them.
  EXPECT_TRUE(rig_.windows->calls().empty());
}

}  // namespace
}  // namespace velto::commands
