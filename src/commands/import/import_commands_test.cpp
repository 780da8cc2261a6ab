// The import and Claude Desktop commands through the dispatcher, with JSON as the front end
// sends it, over a real notetaker and notes database.
#include "commands/import/import_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "commands/table/command_table.h"
#include "commands/test_invoke.h"
#include "mcp/claude_desktop.h"
#include "notetaker/core/testing/notetaker_fixture.h"
#include "notetaker/store/notes_writes.h"
#include "notetaker/store/sqlite_handle.h"
#include "support/file_stamp.h"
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
      p.exe = exe_;
      p.config = home_.path() / ".config" / "Claude" / "claude_desktop_config.json";
      return p;
    };
    app_->state.manage<ImportPlaces>(places);
  }
  size_t changes() { return rig_.events->payloads("notetaker-meetings-changed").size(); }
  std::filesystem::path claude_config() const { return home_.path() / ".config/Claude/claude_desktop_config.json"; }
  std::filesystem::path claude_backup() const { return mcp::claude_config_backup_path(claude_config()); }

  std::string exe_ = "/usr/lib/velto/velto";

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

// Times a file makes up (before the start, past any clock) never give a meeting that lasts
// less than nothing, nor one that starts after the file was last changed.
TEST_F(ImportCommands, AbsurdTimesImportWithNoNegativeDuration) {
  const auto file = home_.path() / "backwards.json";
  write_file(file, R"([{"speaker": "Ann", "text": "one", "start_ms": -9e30, "end_ms": -9e30},)"
                   R"( {"speaker": "Bob", "text": "two", "start": -5000, "end": -4000}])");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  const std::string args = nlohmann::json{{"paths", {file.string()}}}.dump();
  auto a = invoke(*dispatcher_, app_, "notetaker_import", args);
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value.dump(), R"({"imported":1,"failed":[]})");
  auto list = notes::list_meetings(notetaker_->store(), std::nullopt);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].duration_ms, 0);
  EXPECT_EQ((*list)[0].started_at, modified);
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
  // The folder is the connect's own doing: no Claude Desktop has been here, until its own files are.
  EXPECT_EQ(after.value["desktop_installed"], false);
  write_file(home_.path() / ".config/Claude/Preferences", "{}");
  EXPECT_EQ(invoke(*dispatcher_, app_, "claude_connection_status").value["desktop_installed"], true);

  auto reopen = invoke(*dispatcher_, app_, "reopen_claude_desktop");
  EXPECT_FALSE(reopen.ok);
  EXPECT_EQ(reopen.error(), mcp::kClaudeReopenUnavailable);
}

// A config of 3 GB (sparse, as a broken program or a hostile hand may leave it) is refused by
// the status and by connect without being read: the status says not connected, connect says why,
// and the file is as it was.
TEST_F(ImportCommands, AnOversizedClaudeConfigIsRefusedWithoutReadingIt) {
  write_file(claude_config(), "");
  std::filesystem::resize_file(claude_config(), uintmax_t{3} << 30);
  const auto before = testing_support::stamp_of(claude_config());
  ASSERT_TRUE(before);
  auto status = invoke(*dispatcher_, app_, "claude_connection_status");
  ASSERT_TRUE(status.ok) << status.error();
  EXPECT_EQ(status.value["desktop_connected"], false);
  auto connected = invoke(*dispatcher_, app_, "connect_claude_desktop");
  ASSERT_FALSE(connected.ok);
  EXPECT_EQ(connected.error(), "Claude Desktop's config file is larger than 4 MiB, so Velto left it alone. File: " +
                                   claude_config().string());
  EXPECT_EQ(testing_support::stamp_of(claude_config()), before);
  EXPECT_FALSE(std::filesystem::exists(claude_backup()));
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Claude Desktop's file belongs to the user and to the other servers in it: a file nested too
// deep to edit safely is left byte for byte (a generated 100,000 levels, which once overflowed
// the stack while it was written back).
TEST_F(ImportCommands, ClaudeConfigNestedTooDeepIsLeftAlone) {
  const size_t depth = 100'000;
  const std::string text = R"({"mcpServers": {"other": {"args": )" + std::string(depth, '[') + std::string(depth, ']') +
                           "}}}\n";
  write_file(claude_config(), text);
  auto r = invoke(*dispatcher_, app_, "connect_claude_desktop");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error(), "Claude Desktop's config file nests deeper than 128 levels, so Velto left it alone. File: " +
                           claude_config().string());
  EXPECT_EQ(read_file(claude_config()), text);
  EXPECT_FALSE(std::filesystem::exists(claude_backup()));
  EXPECT_EQ(invoke(*dispatcher_, app_, "claude_connection_status").value["desktop_connected"], false);
}

// A file holding other servers' tokens keeps its permissions, and so does the copy kept
// beside it; the copy is the user's file from before the first connect, whatever the later
// connects find; numbers, order and layout of what Velto does not change stay as they were.
TEST_F(ImportCommands, ClaudeConfigKeepsItsModeItsFirstBackupAndItsOtherMembers) {
  const std::string original =
      "{\n  \"mcpServers\": {\n    \"search\": {\"command\": \"srv\", \"env\": {\"TOKEN\": \"t0k\"}, "
      "\"timeout\": 12345678901234567890123, \"ratio\": 0.10}\n  },\n  \"globalShortcut\": \"Alt+Space\"\n}\n";
  write_file(claude_config(), original);
  for (unsigned mode : {0600u, 0640u}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(claude_backup());
    write_file(claude_config(), original);
    ASSERT_EQ(::chmod(claude_config().c_str(), mode), 0);
    auto r = invoke(*dispatcher_, app_, "connect_claude_desktop");
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(mode_of(claude_config()), mode);
    EXPECT_EQ(mode_of(claude_backup()), mode);
    EXPECT_EQ(read_file(claude_backup()), original);
    const std::string connected = read_file(claude_config());
    EXPECT_EQ(connected,
              "{\n  \"mcpServers\": {\n    \"search\": {\"command\": \"srv\", \"env\": {\"TOKEN\": \"t0k\"}, "
              "\"timeout\": 12345678901234567890123, \"ratio\": 0.10},\n    \"velto\": {\n      \"args\": [\n"
              "        \"mcp\"\n      ],\n      \"command\": \"/usr/lib/velto/velto\"\n    }\n  },\n"
              "  \"globalShortcut\": \"Alt+Space\"\n}\n");
  }

  // The user moves Velto and connects again: the entry is repointed, the first copy stays.
  exe_ = "/opt/velto/velto";
  auto again = invoke(*dispatcher_, app_, "connect_claude_desktop");
  ASSERT_TRUE(again.ok) << again.error();
  EXPECT_EQ(read_file(claude_backup()), original);
  EXPECT_NE(read_file(claude_config()).find("\"command\": \"/opt/velto/velto\"\n"), std::string::npos);
  EXPECT_EQ(mode_of(claude_config()), 0640u);
  EXPECT_EQ(invoke(*dispatcher_, app_, "claude_connection_status").value["desktop_connected"], true);
}

// A configuration linked in from elsewhere is written where it lives: the link stays a link.
// A link that leads nowhere is refused with a message that says so.
TEST_F(ImportCommands, ClaudeConfigBehindALinkIsWrittenThrough) {
  const auto kept = home_.path() / "dotfiles" / "claude.json";
  write_file(kept, "{\"theme\": \"dark\"}\n");
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
  std::filesystem::create_directories(claude_config().parent_path());
  std::filesystem::create_symlink("../../dotfiles/claude.json", claude_config());
  auto r = invoke(*dispatcher_, app_, "connect_claude_desktop");
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_TRUE(std::filesystem::is_symlink(claude_config()));
  EXPECT_EQ(std::filesystem::read_symlink(claude_config()), "../../dotfiles/claude.json");
  EXPECT_EQ(read_file(kept), "{\"theme\": \"dark\", \"mcpServers\": {\"velto\":{\"args\":[\"mcp\"],\"command\":"
                             "\"/usr/lib/velto/velto\"}}}\n");
  EXPECT_EQ(mode_of(kept), 0600u);
  EXPECT_EQ(read_file(claude_backup()), "{\"theme\": \"dark\"}\n");
  for (const auto& e : std::filesystem::directory_iterator(kept.parent_path()))
    EXPECT_EQ(e.path().filename(), "claude.json") << "a temporary file was left behind";
  EXPECT_EQ(invoke(*dispatcher_, app_, "claude_connection_status").value["desktop_connected"], true);

  std::filesystem::remove(claude_config());
  std::filesystem::create_symlink(home_.path() / "nowhere" / "claude.json", claude_config());
  auto dangling = invoke(*dispatcher_, app_, "connect_claude_desktop");
  ASSERT_FALSE(dangling.ok);
  EXPECT_EQ(dangling.error(), "Claude Desktop's config file is a link Velto cannot follow (No such file or directory), "
                              "so Velto left it alone. File: " + claude_config().string());
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "nowhere"));
}

// A FIFO in the file's place is not read (it would block the command for ever).
TEST_F(ImportCommands, ClaudeConfigThatIsAFifoIsLeftAlone) {
  std::filesystem::create_directories(claude_config().parent_path());
  ASSERT_EQ(::mkfifo(claude_config().c_str(), 0600), 0);
  auto r = invoke(*dispatcher_, app_, "connect_claude_desktop");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error(), "Claude Desktop's config file could not be read (not a regular file), so Velto left it alone. "
                       "File: " + claude_config().string());
  EXPECT_EQ(std::filesystem::symlink_status(claude_config()).type(), std::filesystem::file_type::fifo);
  EXPECT_EQ(invoke(*dispatcher_, app_, "claude_connection_status").value["desktop_connected"], false);
}

}  // namespace
}  // namespace velto::commands
