// The import and Claude Desktop commands through the dispatcher, with JSON as the front end
// sends it, over a real notetaker and notes database.
#include "commands/import/import_commands.h"

#include <gtest/gtest.h>

#include <regex>

#include "commands/table/command_table.h"
#include "commands/test_invoke.h"
#include "notetaker/core/testing/notetaker_fixture.h"
#include "notetaker/store/notes_writes.h"
#include "notetaker/store/sqlite_handle.h"
#include "support/temp_dir.h"

namespace velto::commands {
namespace {

using testing::invoke;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

class ImportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto list = build_command_list();
    ASSERT_TRUE(list.ok()) << list.error();
    dispatcher_ = std::make_unique<Dispatcher>(*list);
    notetaker_ = rig_.open();
    ASSERT_TRUE(notetaker_);
    app_->state.manage(notetaker_);
    auto places = std::make_shared<ImportPlaces>();
    places->home = [this] { return std::optional(home_.path()); };
    places->claude = [this] {
      mcp::ClaudePlaces p;
      p.exe = std::string("/usr/lib/velto/velto");
      p.config = home_.path() / ".config" / "Claude" / "claude_desktop_config.json";
      return p;
    };
    app_->state.manage<ImportPlaces>(places);
  }
  size_t changes() { return rig_.events->payloads("notetaker-meetings-changed").size(); }

  notetaker::testing::NotetakerRig rig_;
  TempDir home_;
  std::shared_ptr<notetaker::Notetaker> notetaker_;
  std::shared_ptr<AppContext> app_ = std::make_shared<AppContext>();
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(ImportCommands, FilesAreImportedAndReported) {
  const auto file = home_.path() / "Team_call.md";
  write_file(file, "[00:01] Ann: one\nBob: two\nAnn: three\n");
  write_file(home_.path() / "blank.txt", " ");
  auto empty = invoke(*dispatcher_, app_, "notetaker_import", R"({"paths": []})");
  ASSERT_TRUE(empty.ok) << empty.error();
  EXPECT_EQ(empty.value.dump(), R"({"imported":0,"failed":[]})");
  EXPECT_EQ(changes(), 0u);

  const std::string args = nlohmann::json{{"paths", {file.string(), (home_.path() / "blank.txt").string()}}}.dump();
  auto a = invoke(*dispatcher_, app_, "notetaker_import", args);
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value.dump(), R"({"imported":1,"failed":["blank.txt: No transcript or notes found"]})");
  EXPECT_EQ(changes(), 1u);
  auto list = notes::list_meetings(notetaker_->store(), std::nullopt);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].title, "Team call");
  EXPECT_TRUE(std::regex_match((*list)[0].id, std::regex("[0-9]{8}-[0-9]{6}-[0-9a-f]{4}"))) << (*list)[0].id;

  auto bad = invoke(*dispatcher_, app_, "notetaker_import", R"({"paths": "x"})");
  EXPECT_FALSE(bad.ok);
}

TEST_F(ImportCommands, WisprFlowPendingAndImport) {
  auto pending = invoke(*dispatcher_, app_, "notetaker_wispr_pending");
  ASSERT_TRUE(pending.ok);
  EXPECT_TRUE(pending.value.is_null());
  auto missing = invoke(*dispatcher_, app_, "notetaker_import_wispr");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(), "Wispr Flow isn't installed on this computer.");

  const auto wispr = home_.path() / "Library/Application Support/Wispr Flow";
  std::filesystem::create_directories(wispr);
  auto db = notes::open_database((wispr / "flow.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(notes::exec_batch(db->get(),
                                "CREATE TABLE Meetings (id TEXT, title TEXT, createdAt TEXT, endedAt INTEGER,"
                                " recordedMs INTEGER, summary TEXT, notes TEXT, participantNames TEXT,"
                                " speakerAssignments TEXT, speakerMap TEXT, isDeleted INTEGER, isTourDemo INTEGER);"
                                "INSERT INTO Meetings VALUES ('w1', 'Plan', '2024-05-01T10:00:00Z', NULL, 1000, 'S',"
                                " NULL, '[\"Ann\"]', NULL, NULL, 0, 0);")
                  .ok());
  db->reset();
  EXPECT_EQ(invoke(*dispatcher_, app_, "notetaker_wispr_pending").value, 1);
  auto imported = invoke(*dispatcher_, app_, "notetaker_import_wispr");
  ASSERT_TRUE(imported.ok) << imported.error();
  EXPECT_EQ(imported.value.dump(), R"({"imported":1,"failed":[]})");
  EXPECT_EQ(changes(), 1u);
  EXPECT_EQ(invoke(*dispatcher_, app_, "notetaker_wispr_pending").value, 0);
  EXPECT_EQ(invoke(*dispatcher_, app_, "notetaker_import_wispr").value.dump(), R"({"imported":0,"failed":[]})");
  EXPECT_EQ(changes(), 1u);
}

TEST_F(ImportCommands, ClaudeDesktopConnection) {
  auto before = invoke(*dispatcher_, app_, "claude_connection_status");
  ASSERT_TRUE(before.ok) << before.error();
  const std::string config = (home_.path() / ".config/Claude/claude_desktop_config.json").string();
  const nlohmann::ordered_json expected = {
      {"desktop_installed", false},
      {"desktop_connected", false},
      {"code_command", "claude mcp add --scope user velto -- \"/usr/lib/velto/velto\" mcp"},
      {"blocked", nullptr},
      {"config_path", config},
      {"can_reopen", false}};
  EXPECT_EQ(before.value.dump(), expected.dump());
  auto connected = invoke(*dispatcher_, app_, "connect_claude_desktop");
  ASSERT_TRUE(connected.ok) << connected.error();
  EXPECT_TRUE(connected.value.is_null());
  auto after = invoke(*dispatcher_, app_, "claude_connection_status");
  EXPECT_EQ(after.value["desktop_connected"], true);
  EXPECT_EQ(after.value["desktop_installed"], true);

  auto reopen = invoke(*dispatcher_, app_, "reopen_claude_desktop");
  EXPECT_FALSE(reopen.ok);
  EXPECT_EQ(reopen.error(), mcp::kClaudeReopenUnavailable);
}

}  // namespace
}  // namespace velto::commands
